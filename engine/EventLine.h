// One line of an events file checked as JSON by hand, taking its top-level "event" and "t" on the
// way: a general parser per line was nearly all of the time of opening a night's events file.
// The grammar is JSON's (RFC 8259), strings' UTF-8 included; nesting deeper than MaxDepth is
// refused, so that no line can exhaust the stack. Free of Qt.
#pragma once

#include <string>
#include <string_view>

struct TEventLine {
    bool Json = false;     // the line is one JSON value, with blanks around it at most
    bool Object = false;   // ... and that value is an object
    bool HasEvent = false; // its last top-level "event" is a string
    bool HasT = false;     // its last top-level "t" is a number
    std::string Event;
    double T = 0;
};

constexpr int MaxEventLineDepth = 256;

TEventLine ScanEventLine(std::string_view line);
