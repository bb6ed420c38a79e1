/*
 * Gives each kind of server reply its own class, so that a waiting caller can tell them apart with
 * dynamic_cast. GetType returns the SFTP packet number of the reply, and 0 in the base class.
 */
#pragma once
// Decoded server responses that the SFTP client hands to waiting callers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/SftpRecords.h"

namespace SFTP {

class Response {
public:
    virtual ~Response() = default;
    virtual uint8_t GetType() const { return 0; }
};

// Being an SftpStatus as well, it can be copied into one, which callers then throw or put into a
// failure report.
class StatusResponse : public Response, public SftpStatus {
public:
    StatusResponse(uint32_t c, const ucs2string& m = ucs2string(), const ascstring& l = ascstring())
        : SftpStatus(c, m, l) {}
    uint8_t GetType() const override { return 101; }
};

class HandleResponse : public Response {
public:
    explicit HandleResponse(const std::string& h) : handle(h) {}
    uint8_t GetType() const override { return 102; }
    std::string handle;
};

class DataResponse : public Response {
public:
    explicit DataResponse(std::string d) : data(std::move(d)) {}
    // Clears only this object's own string; bytes that a caller has copied out stay as they are.
    ~DataResponse() override { std::fill(data.begin(), data.end(), '\0'); }
    uint8_t GetType() const override { return 103; }
    std::string data;
};

class NameResponse : public Response {
public:
    uint8_t GetType() const override { return 104; }
    std::vector<NameEntry> entries;
};

class AttrsResponse : public Response {
public:
    AttrsResponse() : attrs(SSH_FILEXFER_TYPE_UNKNOWN) {}
    explicit AttrsResponse(const Attrs& a) : attrs(a) {}
    uint8_t GetType() const override { return 105; }
    Attrs attrs;
};

class ReplyResponse : public Response {
public:
    explicit ReplyResponse(std::string d) : data(std::move(d)) {}
    uint8_t GetType() const override { return 201; }
    std::string data;
};

}  // namespace SFTP
