// SqlDialect: the few words in which the two engines' SQL differs; the
// shared queries are otherwise one text for both.
#pragma once

struct SqlDialect {
    // The column that orders rows of one table as they were inserted.
    const char* insertOrder = "rowid";
    // Appended to a SELECT that must lock its row until the transaction
    // ends ("" where writers already take turns).
    const char* lockRow = "";
    // The smaller of two values (a scalar, not the aggregate).
    const char* smallerOf = "min";
    // Write transactions run side by side, each on a view that may be older
    // than the latest commit: an insert may meet a duplicate key that its
    // view did not show, and is tried again (inside a savepoint) with the
    // next free value. False where writers take turns on current data.
    bool retriesDuplicateKeys = false;
};
