// Builds IPv4 packets byte by byte for the packet path's tests and its
// benchmark: a 20-byte header (or a longer one), then a TCP header of 20
// bytes (or the data offset asked), a UDP header of 8, or the bytes as they
// are for other protocols, then the payload. The total-length field holds
// the packet's own length unless the caller sets another.
#pragma once

#include "core/types/RyByteArray.h"

#include <cstdint>
#include <string>

namespace agenttest {

struct Ipv4Packet {
    int protocol = 17;
    std::string source = "10.6.7.1";
    std::string destination = "10.6.7.2";
    int sourcePort = 40000;
    int destinationPort = 5000;
    std::string payload;
    int headerWords = 5;
    int tcpDataOffsetWords = 5;
    int totalLength = -1;  // -1: the real length

    static void putAddress(std::string& out, std::size_t at, const std::string& dotted)
    {
        unsigned value = 0;
        std::size_t part = 0;
        for (char c : dotted + ".") {
            if (c == '.') {
                out[at + part++] = static_cast<char>(value);
                value = 0;
            } else {
                value = value * 10 + unsigned(c - '0');
            }
        }
    }
    static void put16(std::string& out, std::size_t at, int value)
    {
        out[at] = static_cast<char>((value >> 8) & 0xFF);
        out[at + 1] = static_cast<char>(value & 0xFF);
    }

    std::string bytes() const
    {
        const std::size_t header = std::size_t(headerWords) * 4;
        std::string out(header, '\0');
        out[0] = static_cast<char>(0x40 | (headerWords & 0x0F));
        out[8] = 64;
        out[9] = static_cast<char>(protocol);
        putAddress(out, 12, source);
        putAddress(out, 16, destination);
        if (protocol == 6 || protocol == 17) {
            const std::size_t transport = protocol == 6 ? std::size_t(tcpDataOffsetWords) * 4 : 8;
            std::string t(transport, '\0');
            put16(t, 0, sourcePort);
            put16(t, 2, destinationPort);
            if (protocol == 6)
                t[12] = static_cast<char>((tcpDataOffsetWords & 0x0F) << 4);
            else
                put16(t, 4, int(8 + payload.size()));
            out += t;
        }
        out += payload;
        put16(out, 2, totalLength >= 0 ? totalLength : int(out.size()));
        return out;
    }
    RyByteArray array() const
    {
        const std::string b = bytes();
        return RyByteArray(b.data(), b.size());
    }
};

inline RyByteArray bytesOf(const std::string& raw)
{
    return RyByteArray(raw.data(), raw.size());
}

}  // namespace agenttest
