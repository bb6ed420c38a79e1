#pragma once
// Process-wide random source (getrandom), counted per user, and the random
// wipe that byte vectors use for memory that held secrets.
#include <exception>

#include "runtime/NoCrtOpCx.h"

class NoCrtRandomException : public std::exception {
public:
    explicit NoCrtRandomException(const NoCrtString<char>& message) : message_(message) {}
    ~NoCrtRandomException() override = default;
    const char* what() const noexcept override { return message_.Failed() ? "" : message_.CStr(); }

private:
    NoCrtString<char> message_;
};

class NoCrtRandom {
public:
    // Starts the source (or counts one more user); throws
    // NoCrtRandomException when it cannot.
    NoCrtRandom();
    ~NoCrtRandom();
    NoCrtRandom(const NoCrtRandom&) = delete;
    NoCrtRandom& operator=(const NoCrtRandom&) = delete;

    static bool Init(NoCrtOpCx& cx);
    static bool GenRandom(uint32_t count, NoCrtOpCx& cx, void* buffer);
    // One user fewer; the last one shuts the source down.
    static void Release();
    static bool IsInitialized();
};

// Overwrites memory with random bytes (zeros when there are none).
void RandomWipe(unsigned char* p, size_t bytes);
// Overwrites the vector's whole capacity, then empties it.
uint32_t RandomClear(datavect<unsigned char>& v, NoCrtOpCx& cx);
