// NftListing: readers of nft's JSON output ("nft -j ..."), for the gateway's
// firewall table: the handles of the rules carrying one comment, how many
// rules a listing holds, and which other forward chains would drop what our
// table accepts.
//
// Pure functions over the output text, any thread. A text that is not a JSON
// object with an "nftables" array answers false / -1 and no rows.
#pragma once

#include "core/types/RyString.h"

#include <vector>

class NftListing {
public:
    // The handles of every rule whose comment equals `comment`, in listing
    // order. False when the text is not a listing.
    static bool ruleHandles(const RyString& json, const RyString& comment, std::vector<long long>& handles);

    // The number of rules in the listing; -1 when the text is not a listing.
    static int ruleCount(const RyString& json);

    // "<family> <table> <chain>" of every base chain on the forward hook in
    // family ip or inet, other than ip `ownTable`'s, whose policy is drop or
    // that holds a rule with a drop or reject verdict: an accept in another
    // table cannot override either.
    static std::vector<RyString> blockingForwardChains(const RyString& json, const RyString& ownTable);
};
