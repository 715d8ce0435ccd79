/*
 * Remembers signature verdicts so that a bundle seen again with the same signer key, text and
 * signature skips the verifier. A digest of those three inputs names an entry; entries_ holds the
 * verdict, order_ lists the keys from least to most recently used, and each entry keeps an
 * iterator to its place there.
 */
#include "client/agent/mesh/MeshSignatureMemo.h"

#include "core/types/RyByteArray.h"
#include "mesh/wire/MeshOfflineBundle.h"
#include "mesh/wire/MeshV2Crypto.h"

namespace {

// Marks the one failure that is remembered; if the verifier's text differed from this, mismatches
// would be verified afresh each time.
constexpr const char* kMismatchText = "Invalid Mesh V2 signature";

// The length prefix keeps the borders between parts: "ab", "c" becomes 2:ab1:c, while "a", "bc"
// becomes 1:a2:bc.
void appendPart(std::string& out, const RyString& text)
{
    out += std::to_string(text.size());
    out += ':';
    out += text.toStdString();
}

// Empty when the digest fails; the caller then verifies without the memo.
std::string memoKey(const RyString& signerPublicKey, const RyString& canonicalText, const RyString& signature)
{
    std::string material;
    material.reserve(signerPublicKey.size() + canonicalText.size() + signature.size() + 24);
    appendPart(material, signerPublicKey);
    appendPart(material, canonicalText);
    appendPart(material, signature);
    const RyByteArray digest = MeshV2Crypto::sha256(RyByteArray(material.data(), material.size()));
    return std::string(digest.data(), static_cast<std::size_t>(digest.size()));
}

}  // namespace

// At least 1, since with 0 the first insert would read the front of an empty order_.
MeshSignatureMemo::MeshSignatureMemo(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

bool MeshSignatureMemo::verify(const MeshOfflineBundle& bundle, const RyString& signerPublicKey, RyString* error)
{
    const std::string key = memoKey(signerPublicKey, bundle.canonicalText(), bundle.signature.trimmed());
    if (!key.empty()) {
        const auto found = entries_.find(key);
        if (found != entries_.end()) {
            ++hits_;
            // Splicing moves the node without invalidating the iterator the entry keeps.
            order_.splice(order_.end(), order_, found->second.use);
            if (error)
                *error = found->second.valid ? RyString() : RyString(kMismatchText);
            return found->second.valid;
        }
    }
    ++misses_;
    RyString text;
    const bool valid = bundle.verifySignature(signerPublicKey, &text);
    if (error)
        *error = text;
    // A key that did not load or a library failure may answer otherwise next
    // time; only the verifier's own verdicts are facts about the inputs.
    if (key.empty() || (!valid && text != kMismatchText))
        return valid;
    // With capacity 2, adding A and B, hitting A, then adding C evicts B. The map entry goes first
    // because its key is read from the list node.
    if (entries_.size() >= capacity_) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{valid, std::prev(order_.end())});
    return valid;
}

void MeshSignatureMemo::clear()
{
    entries_.clear();
    order_.clear();
}

bool verifyOfflineBundleSignature(const MeshOfflineBundle& bundle, const RyString& signerPublicKey,
                                  MeshSignatureMemo* memo, RyString* error)
{
    if (memo)
        return memo->verify(bundle, signerPublicKey, error);
    return bundle.verifySignature(signerPublicKey, error);
}
