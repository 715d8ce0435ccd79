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
};
