/*
 * Turns SSH wire values into C++ ones and back, reading from the front of a Crypto++ buffer and
 * appending to its end. Readers make sure enough bytes are there before they take them, so a short
 * packet ends in a protocol error; a string's length field is checked against the data before room
 * is made for it. The larger types are built from the uint32 and string forms.
 */
#include "ssh/SshWire.h"

#include <cryptopp/asn.h>
#include <cryptopp/misc.h>

#include "runtime/Exceptions.h"
#include "ssh/SshErrors.h"

namespace SSH {

namespace {
[[noreturn]] void ShortData() { ThrowProtocolError("unexpected end of packet"); }
// Crypto++ Get on a short buffer returns fewer bytes without throwing, so the amount is tested
// first.
void Need(BT& in, uint64_t n) {
    if (in.MaxRetrievable() < n) ShortData();
}
}  // namespace

uint8_t GetByte(BT& in) {
    uint8_t b = 0;
    if (!in.Get(b)) ShortData();
    return b;
}

bool GetBoolean(BT& in) { return GetByte(in) != 0; }

uint32_t GetUInt32(BT& in) {
    Need(in, 4);
    uint32_t v = 0;
    in.GetWord32(v, CryptoPP::BIG_ENDIAN_ORDER);
    return v;
}

uint64_t GetUInt64(BT& in) {
    // The high half gets its own statement so that it is surely read first: 00 00 00 01 00 00 00
    // 02 gives 0x100000002.
    uint64_t hi = GetUInt32(in);
    return (hi << 32) | GetUInt32(in);
}

void GetBytes(BT& in, uint8_t* out, size_t n) {
    Need(in, n);
    in.Get(out, n);
}

void GetStringTo(BT& in, BT& target) {
    Need(in, 4);
    uint32_t n = 0;
    // Peeking leaves the length field in place until the whole string is known to be there, so a
    // short one throws with the input unmoved.
    in.PeekWord32(n, CryptoPP::BIG_ENDIAN_ORDER);
    // The sum is made in 64 bits: a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits and
    // pass the check.
    Need(in, uint64_t(n) + 4);
    in.Skip(4);
    in.TransferTo(target, n);
}

void GetStringBlock(BT& in, CryptoPP::SecByteBlock& out) {
    Need(in, 4);
    uint32_t n = 0;
    in.PeekWord32(n, CryptoPP::BIG_ENDIAN_ORDER);
    Need(in, uint64_t(n) + 4);
    in.Skip(4);
    out.New(n);
    if (n) in.Get(out.data(), n);
}

void GetStringInto(BT& in, datavect<unsigned char>& out) {
    NOCRT_ASSERT(!out.af_, "SSH::GetStringInto", "!out.af_");
    Need(in, 4);
    uint32_t n = 0;
    in.PeekWord32(n, CryptoPP::BIG_ENDIAN_ORDER);
    Need(in, uint64_t(n) + 4);
    in.Skip(4);
    out.resize(n);
    NOCRT_ASSERT(!out.af_, "SSH::GetStringInto", "!out.af_");
    if (n) in.Get(out.data(), n);
}

void GetSecretString(BT& in, CryptoPP::SecByteBlock& out) { GetStringBlock(in, out); }

void GetString(BT& in, std::string& out) {
    // Straight into the string: no second copy left behind to wipe.
    Need(in, 4);
    uint32_t n = 0;
    in.PeekWord32(n, CryptoPP::BIG_ENDIAN_ORDER);
    Need(in, uint64_t(n) + 4);
    in.Skip(4);
    out.resize(n);
    if (n) in.Get(reinterpret_cast<uint8_t*>(out.data()), n);
}

std::string GetString(BT& in) {
    std::string s;
    GetString(in, s);
    return s;
}

CryptoPP::Integer GetMpInt(BT& in) {
    CryptoPP::SecByteBlock block;
    GetStringBlock(in, block);
    CryptoPP::Integer v;
    // Two's complement: the byte 80 reads as -128, while 00 80 reads as 128.
    v.Decode(block.data(), block.size(), CryptoPP::Integer::SIGNED);
    return v;
}

plib::TString GetText(BT& in) {
    std::string s = GetString(in);
    return plib::TString::FromUtf8(s);
}

std::string GetObjectIdentifier(BT& in, bool& ok) {
    std::string s = GetString(in);
    // The raw bytes are returned whether or not they decode, and ok tells which; a short packet
    // still throws, because GetString runs outside the try.
    ok = false;
    try {
        CryptoPP::StringSource src(s, true);
        CryptoPP::OID oid;
        oid.BERDecode(src);
        ok = true;
    } catch (const CryptoPP::Exception&) {
    }
    return s;
}

void ExpectMessage(BT& in, uint8_t number) {
    uint8_t got = GetByte(in);
    if (got != number)
        ThrowProtocolError("unexpected message number " + ToDecimalString(got) + ", should be " +
                           ToDecimalString(number));
}

void PutByte(BT& out, uint8_t v) { out.Put(v); }
void PutBoolean(BT& out, bool v) { out.Put(uint8_t(v ? 1 : 0)); }
void PutUInt32(BT& out, uint32_t v) { out.PutWord32(v, CryptoPP::BIG_ENDIAN_ORDER); }
void PutUInt64(BT& out, uint64_t v) {
    PutUInt32(out, uint32_t(v >> 32));
    PutUInt32(out, uint32_t(v));
}

void PutString(BT& out, const void* data, size_t n) {
    PutUInt32(out, NarrowInt(uint64_t(n)));
    if (n) out.Put(static_cast<const uint8_t*>(data), n);
}
void PutString(BT& out, const std::string& s) { PutString(out, s.data(), s.size()); }
void PutString(BT& out, const char* s) { PutString(out, s, std::char_traits<char>::length(s)); }

void PutString(BT& out, const datavect<unsigned char>& v) {
    NOCRT_ASSERT(!v.af_, "SSH::PutString", "!v.af_");
    PutString(out, v.data(), v.size());
}

void PutStringFromQueue(BT& out, const CryptoPP::ByteQueue& q) {
    PutUInt32(out, NarrowInt(uint64_t(q.MaxRetrievable())));
    q.CopyTo(out);
}

size_t PutStringFromQueue(BT& out, const CryptoPP::ByteQueue& q, size_t maximum) {
    // The queue keeps the copied bytes, so the count tells the caller how much went: 100000 bytes
    // with a maximum of 32768 write and return 32768.
    size_t n = size_t(std::min<uint64_t>(q.MaxRetrievable(), maximum));
    PutUInt32(out, NarrowInt(uint64_t(n)));
    q.CopyRangeTo(out, 0, n);
    return n;
}

void PutBytes(BT& out, const uint8_t (&bytes)[16]) { out.Put(bytes, 16); }

void PutMpInt(BT& out, const CryptoPP::Integer& v) {
    // MinEncodedSize is at least 1, but SSH writes zero as an empty string. The signed size leaves
    // room for a leading zero byte: 128 takes 00 80.
    size_t n = v.IsZero() ? 0 : v.MinEncodedSize(CryptoPP::Integer::SIGNED);
    CryptoPP::SecByteBlock block(n);
    if (n) v.Encode(block.data(), n, CryptoPP::Integer::SIGNED);
    PutString(out, block.data(), n);
}

void PutText(BT& out, const plib::TString& text) { PutString(out, text.ToNarrow()); }

std::string ToDecimalString(uint64_t v) { return std::to_string(v); }

std::string TrimRight(const std::string& s) {
    size_t n = s.size();
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
    return s.substr(0, n);
}

std::string QueueToString(const CryptoPP::ByteQueue& q) {
    std::string s;
    // The sink appends to s directly, so s is complete once CopyTo returns.
    CryptoPP::StringSink sink(s);
    q.CopyTo(sink);
    return s;
}

}  // namespace SSH
