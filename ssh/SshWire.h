#pragma once
// SSH-2 data types (RFC 4251 section 5) read from and written to Crypto++
// buffered transformations. A reader that runs out of data throws
// CauseToDisconnect(2, "unexpected end of packet").
#include <cryptopp/integer.h>
#include <cryptopp/queue.h>
#include <cryptopp/secblock.h>

#include <cstdint>
#include <string>

#include "platform/core/TString.h"
#include "runtime/datavect.h"

namespace SSH {

using BT = CryptoPP::BufferedTransformation;

uint8_t GetByte(BT& in);
bool GetBoolean(BT& in);
uint32_t GetUInt32(BT& in);
uint64_t GetUInt64(BT& in);
void GetBytes(BT& in, uint8_t* out, size_t n);
void GetStringTo(BT& in, BT& target);
void GetStringBlock(BT& in, CryptoPP::SecByteBlock& out);
// Resizes the vector to the string; a vector marked allocation-failed is a
// programming error (assertion).
void GetStringInto(BT& in, datavect<unsigned char>& out);
void GetString(BT& in, std::string& out);
std::string GetString(BT& in);
// Wiped buffer for secrets (passwords).
void GetSecretString(BT& in, CryptoPP::SecByteBlock& out);
CryptoPP::Integer GetMpInt(BT& in);
// UTF-8 on the wire, UTF-16 in the program.
plib::TString GetText(BT& in);
// Counts identifiers that do not BER-decode (they are left out).
std::string GetObjectIdentifier(BT& in, bool& ok);
// Reads the message number; another value is a protocol error.
void ExpectMessage(BT& in, uint8_t number);

void PutByte(BT& out, uint8_t v);
void PutBoolean(BT& out, bool v);
void PutUInt32(BT& out, uint32_t v);
void PutUInt64(BT& out, uint64_t v);
void PutString(BT& out, const void* data, size_t n);
void PutString(BT& out, const std::string& s);
void PutString(BT& out, const char* s);
void PutString(BT& out, const datavect<unsigned char>& v);
void PutStringFromQueue(BT& out, const CryptoPP::ByteQueue& q);
size_t PutStringFromQueue(BT& out, const CryptoPP::ByteQueue& q, size_t maximum);
void PutBytes(BT& out, const uint8_t (&bytes)[16]);
void PutMpInt(BT& out, const CryptoPP::Integer& v);
void PutText(BT& out, const plib::TString& text);

std::string ToDecimalString(uint64_t v);
std::string TrimRight(const std::string& s);

inline bool IsDigit(int c) { return c >= 48 && c <= 57; }
inline bool IsUpper(int c) { return c >= 65 && c <= 90; }
inline bool IsLower(int c) { return c >= 97 && c <= 122; }
inline bool IsLetter(int c) { return IsUpper(c) || IsLower(c); }
inline bool IsLetterOrDigit(int c) { return IsLetter(c) || IsDigit(c); }
inline bool IsControl(int c) { return (c >= 0 && c <= 31) || c == 127; }
inline bool IsAscii(int c) { return c >= 0 && c < 128; }
inline bool IsPrintable(int c) { return c >= 32 && c <= 126; }
inline bool IsBlankOrPunct(int c) {
    return (c >= 32 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// The bytes of a queue as a string (the queue keeps them).
std::string QueueToString(const CryptoPP::ByteQueue& q);

}  // namespace SSH
