/*
 * Turns a structured-exception code into a readable name or into a thrown C++ exception. The name
 * table serves NameOf, and what() looks up the stored code there at each call. SeTranslator
 * chooses by the classes' own kCode constants, so a new class needs both a table row and a case
 * here.
 */
#include "runtime/StructuredException.h"

namespace {

struct SeName {
    uint32_t code;
    const char* name;
};

// Searched from front to back by exact code, so the order of rows carries no meaning.
const SeName kNames[] = {
    {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003u, "EXCEPTION_BREAKPOINT"},
    {0x80000004u, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
};

}  // namespace

const char* StructuredException::NameOf(uint32_t code) {
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    // Like the table's names, this is a string literal, so what() can return it without allocating
    // and the pointer stays good after the exception is gone.
    return "unrecognized structured exception";
}

const char* StructuredException::what() const noexcept { return NameOf(code_); }

void SeTranslator(uint32_t code, void*) {
    // Throws the exact class, so a handler can catch a single kind of fault or the common base.
    switch (code) {
        case SE_DatatypeMisalignment::kCode: throw SE_DatatypeMisalignment();
        case SE_Breakpoint::kCode: throw SE_Breakpoint();
        case SE_SingleStep::kCode: throw SE_SingleStep();
        case SE_AccessViolation::kCode: throw SE_AccessViolation();
        case SE_NoncontinuableException::kCode: throw SE_NoncontinuableException();
        case SE_ArrayBoundsExceeded::kCode: throw SE_ArrayBoundsExceeded();
        case SE_FltDenormalOperand::kCode: throw SE_FltDenormalOperand();
        case SE_FltDivideByZero::kCode: throw SE_FltDivideByZero();
        case SE_FltInexactResult::kCode: throw SE_FltInexactResult();
        case SE_FltInvalidOperation::kCode: throw SE_FltInvalidOperation();
        case SE_FltOverflow::kCode: throw SE_FltOverflow();
        case SE_FltStackCheck::kCode: throw SE_FltStackCheck();
        case SE_FltUnderflow::kCode: throw SE_FltUnderflow();
        case SE_IntDivideByZero::kCode: throw SE_IntDivideByZero();
        case SE_IntOverflow::kCode: throw SE_IntOverflow();
        case SE_PrivInstruction::kCode: throw SE_PrivInstruction();
        // The code is kept even without a class of its own: GetCode() still returns it, while
        // what() gives the fallback text.
        default: throw StructuredException(code);
    }
}
