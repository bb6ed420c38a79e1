#pragma once
// Exception classes for the Windows structured-exception codes. On Linux a
// hardware fault is never turned into one: the process ends and the crash
// handler reports it. The classes keep their codes and texts for the code
// that names them.
#include <cstdint>
#include <exception>

class StructuredException : public std::exception {
public:
    explicit StructuredException(uint32_t code) : code_(code) {}
    StructuredException(const StructuredException&) = default;
    ~StructuredException() override = default;

    const char* what() const noexcept override;
    uint32_t GetCode() const { return code_; }

    // The name text of a code, or "unrecognized structured exception".
    static const char* NameOf(uint32_t code);

private:
    uint32_t code_;
};

#define WEXA_SE_CLASS(Name, Code)                          \
    class Name : public StructuredException {              \
    public:                                                \
        static constexpr uint32_t kCode = Code;            \
        Name() : StructuredException(Code) {}              \
        Name(const Name&) = default;                       \
        ~Name() override = default;                        \
    }

WEXA_SE_CLASS(SE_DatatypeMisalignment, 0x80000002u);
WEXA_SE_CLASS(SE_Breakpoint, 0x80000003u);
WEXA_SE_CLASS(SE_SingleStep, 0x80000004u);
WEXA_SE_CLASS(SE_AccessViolation, 0xC0000005u);
WEXA_SE_CLASS(SE_NoncontinuableException, 0xC0000025u);
WEXA_SE_CLASS(SE_ArrayBoundsExceeded, 0xC000008Cu);
WEXA_SE_CLASS(SE_FltDenormalOperand, 0xC000008Du);
WEXA_SE_CLASS(SE_FltDivideByZero, 0xC000008Eu);
WEXA_SE_CLASS(SE_FltInexactResult, 0xC000008Fu);
WEXA_SE_CLASS(SE_FltInvalidOperation, 0xC0000090u);
WEXA_SE_CLASS(SE_FltOverflow, 0xC0000091u);
WEXA_SE_CLASS(SE_FltStackCheck, 0xC0000092u);
WEXA_SE_CLASS(SE_FltUnderflow, 0xC0000093u);
WEXA_SE_CLASS(SE_IntDivideByZero, 0xC0000094u);
WEXA_SE_CLASS(SE_IntOverflow, 0xC0000095u);
WEXA_SE_CLASS(SE_PrivInstruction, 0xC0000096u);

#undef WEXA_SE_CLASS

// Throws the class of a code (a plain StructuredException for other codes).
[[noreturn]] void SeTranslator(uint32_t code, void* exceptionPointers);
