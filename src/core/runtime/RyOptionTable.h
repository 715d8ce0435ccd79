// RyOptionTable: the options a program takes, checked against the
// application's argument map (RyCoreApplication::arguments) before the
// program reads them, so that a misspelt option or a value that is no number
// ends the program with one line and exit code 2 instead of a silent
// default.
//
// A rule names an option key (without dashes) and what its value must be:
// any text, or a whole decimal number (an optional sign, digits only, no
// blanks) within [low, high]. Informational options ("help", "h", "version",
// "v") are keys like any other; a program that answers them lists them.
//
// Values: a table is a constant built once; check is const and safe on any
// thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

class RyOptionTable {
public:
    struct Rule {
        const char* name;
        bool integer = false;
        std::int64_t low = 0;
        std::int64_t high = 0;
    };

    // A text option: any value, the empty one included.
    static Rule text(const char* name) { return Rule{name, false, 0, 0}; }
    // A whole number from low to high.
    static Rule number(const char* name, std::int64_t low, std::int64_t high) { return Rule{name, true, low, high}; }

    RyOptionTable(std::initializer_list<Rule> rules) : rules_(rules) {}

    // Empty when every key has a rule and every value keeps it; otherwise
    // the first fault in key order, one of
    //   "unknown option --<key> (options: --a, --b, ...)"
    //   "bad value for --<key>: \"<value>\" is not a whole number from <low> to <high>"
    RyString check(const std::map<RyString, RyString>& arguments) const;

    // Writes "<program>: <fault>" and a line end to standard error and
    // answers 2 when check finds a fault; answers 0 otherwise.
    int refuse(const char* program, const std::map<RyString, RyString>& arguments) const;

private:
    std::vector<Rule> rules_;
};
