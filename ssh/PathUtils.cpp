/*
 * Joins a path to its base when it is relative, splits the text at the slashes and rebuilds it
 * from the elements that survive. One template does this for both string widths, and the directory
 * form runs it first and then adds a closing slash if needed. The report functions stand apart and
 * only tag a message.
 */
#include "ssh/PathUtils.h"

#include <vector>

namespace SSH {

namespace {

template <class S>
bool NormaliseImpl(const S& base, const S& path, S& out) {
    using C = typename S::value_type;
    const C slash = static_cast<C>('/'), dot = static_cast<C>('.');
    if (path.find(C(0)) != S::npos || base.find(C(0)) != S::npos) return false;
    // The base is returned as it stands, neither cleaned nor checked for a leading slash, so the
    // result can be empty; NormaliseDirImpl tests for that before it calls back().
    if (path.empty()) {
        out = base;
        return true;
    }
    S full;
    if (path[0] == slash) {
        full = path;
    } else {
        if (base.empty() || base[0] != slash) return false;
        full = base;
        if (full.back() != slash) full.push_back(slash);
        full += path;
    }
    std::vector<S> kept;
    // Both branches above leave a slash at index 0, so the first element starts at 1. "/a/b" with
    // "../c//d/" gives "/a/b/../c//d/": b is popped, the empty elements drop out, and "/a/c/d"
    // remains.
    size_t start = 1;
    while (start <= full.size()) {
        size_t end = full.find(slash, start);
        if (end == S::npos) end = full.size();
        S el(full.substr(start, end - start));
        if (el.empty() || (el.size() == 1 && el[0] == dot)) {
            // empty element or ".": dropped
        } else if (el.size() == 2 && el[0] == dot && el[1] == dot) {
            if (!kept.empty()) kept.pop_back();
        } else {
            kept.push_back(el);
        }
        start = end + 1;
    }
    S result;
    result.push_back(slash);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) result.push_back(slash);
        result += kept[i];
    }
    // Assigned only here, so out may be the same object as base or path.
    out = result;
    return true;
}

template <class S>
bool NormaliseDirImpl(const S& base, const S& path, S& out) {
    S s;
    if (!NormaliseImpl(base, path, s) || s.empty()) return false;
    if (s.back() != static_cast<typename S::value_type>('/')) s.push_back('/');
    out = s;
    return true;
}

std::string Prefixed(const char* prefix, const std::string& text, bool errorState) {
    return errorState ? text : prefix + text;
}

}  // namespace

bool Normalise(const ucs2string& base, const ucs2string& path, ucs2string& out) {
    return NormaliseImpl(base, path, out);
}
bool Normalise(const utf8string& base, const utf8string& path, utf8string& out) {
    return NormaliseImpl(base, path, out);
}
bool NormaliseDir(const ucs2string& base, const ucs2string& path, ucs2string& out) {
    return NormaliseDirImpl(base, path, out);
}
bool NormaliseDir(const utf8string& base, const utf8string& path, utf8string& out) {
    return NormaliseDirImpl(base, path, out);
}

std::string report_error(const std::string& text, bool errorState) { return Prefixed("[Error] ", text, errorState); }
std::string report_warning(const std::string& text, bool errorState) {
    return Prefixed("[Warning] ", text, errorState);
}
std::string report_info(const std::string& text, bool errorState) { return Prefixed("[Info] ", text, errorState); }

}  // namespace SSH
