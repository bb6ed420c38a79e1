#pragma once
// Argument splitting and script preparation of SITE commands.
#include "platform/core/TString.h"

#include <vector>

namespace WexaPolicy {

// Splits an argument text with the quoting rules of a Windows command line:
// white space separates, double quotes group, backslashes escape a quote only
// directly before it, "" inside quotes is one quote.
std::vector<plib::TString> SplitCommandLineArguments(const plib::TString& text);

// Characters with which an interpreter could end, chain or redirect a
// command or end a quotation.
bool HasCommandSeparators(const plib::TString& text, bool refuseQuote);

// Positional parameter numbers the prepared script refers to.
constexpr int kArgumentParam = 1;      // $1..$10: the arguments
constexpr int kReadFileParam = 11;     // ${11}..${20}: %readfile1..10
constexpr int kWriteFileParam = 21;    // ${21}..${30}: %writefile1..10
constexpr int kRestParam = 31;         // ${31}: %*

// The quoted positional reference for parameter n ("${n}" in double quotes).
plib::TString ParamRef(int n);

// Replaces every placeholder, also one enclosed in a pair of double quotes,
// by a reference; answers whether anything was replaced.
bool ReplacePlaceholder(plib::TString& script, const plib::TString& placeholder, const plib::TString& reference);

}  // namespace WexaPolicy
