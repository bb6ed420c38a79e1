/*
 * Collects messages in three lists and joins them into one report. The first allocation failure
 * sticks in af_, so later messages are dropped until Reset.
 */
#include "runtime/NoCrtOpCx.h"

void NoCrtOpCx::Reset() {
    af_ = 0;
    infos_.clear();
    warnings_.clear();
    errors_.clear();
}

uint32_t NoCrtOpCx::Add(NoCrtVector<Text>& list, const Text& text) {
    if (af_) return af_;
    if (text.af_) {
        af_ = text.af_;
        return af_;
    }
    list.push_back(text);
    af_ = list.af_;
    return af_;
}

NoCrtOpCx::Text NoCrtOpCx::Report(const char* separator) const {
    Text out;
    if (af_) return out;
    struct Section {
        const NoCrtVector<Text>* list;
        const char* prefix;
    } sections[] = {{&errors_, "[Error] "}, {&warnings_, "[Warning] "}, {&infos_, "[Info] "}};
    for (const Section& s : sections) {
        for (uint32_t i = 0; i < s.list->size(); ++i) {
            const Text* m = s.list->at_ptr(i);
            if (!m) continue;
            // Separators go between entries of the same section only: errors a and b plus warning
            // c with separator "; " give "[Error] a; [Error] b[Warning] c".
            if (i) out.Append(separator);
            out.Append(s.prefix);
            out.Append(*m);
            if (out.af_) return Text();
        }
    }
    return out;
}
