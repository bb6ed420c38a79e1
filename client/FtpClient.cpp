/*
 * Runs an FTP session over one control connection: commands go out as text lines, replies come
 * back through a shared splitter, and ReplyToErrorCode turns reply text into a result. SendCommand
 * reads a single reply line, so longer replies have loops of their own, bounded by kMaxReplyBytes.
 * Connect opens a socket and hands it to OpenSession for greeting, login and features. Transfers
 * get a second socket from EstablishDataConnection, pass their bytes through the codec of the
 * negotiated mode, close that socket and then read the closing reply on the control connection.
 */
#include "client/FtpClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <random>
#include <thread>

#include "platform/net/Compressor.h"
#include "platform/sys/FileUtil.h"

namespace Ftp {

namespace {

const plib::TString kCrLf(u"\r\n");
const plib::TString kLineBreaks(u" \t\r\n");

// Log text from the peer: every line escaped on its own, so the peer cannot
// forge log lines, while the line breaks between its lines stay.
plib::TString EscapeLines(const plib::TString& text)
{
    plib::TString out;
    std::vector<plib::TString> lines = text.Trim(kLineBreaks).Split(u"\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += u"\n";
        out += plib::LogEscape(lines[i].TrimRight(u"\r"));
    }
    return out;
}

// Reads the reply code at the start of a line: "226-Done" gives 226. Text without a number gives
// 0; callers that must tell this from a real 0 pass found.
int32_t LeadingNumber(const plib::TString& text, bool* found = nullptr)
{
    int value = 0;
    bool ok = std::sscanf(text.ToNarrow().c_str(), "%d", &value) == 1;
    if (found) *found = ok;
    return ok ? value : 0;
}

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

ErrorCode ReplyTooLongError()
{
    return ErrorCode(plib::TString(u"The server's reply is longer than ") +
                         plib::TString::FromInt(static_cast<int64_t>(kMaxReplyBytes >> 20)) + u" MiB",
                     ErrorCode::Error);
}

bool SocketReadable(plib::CInetSocket& socket, uint32_t timeoutMs)
{
    // Bytes already pending count as readable at once, so no wait on the network is needed for
    // them.
    if (socket.PendingBytes() > 0) return true;
    return plib::CInetSocket::WaitReady(socket, 1, timeoutMs);
}

}  // namespace

bool CFtpClient::AddressLess::operator()(const plib::CInetAddress& a, const plib::CInetAddress& b) const
{
    // The host decides first and the port breaks the tie, so one host on two ports makes two
    // different keys.
    if (a.GetHost().ToU16() != b.GetHost().ToU16()) return a.GetHost().ToU16() < b.GetHost().ToU16();
    return a.GetPort() < b.GetPort();
}

plib::CGuardedValue<CFtpClient::FeatureCache>& CFtpClient::GetFeatureCache()
{
    // Created on first use and never deleted, so the cache is shared by the clients of the process
    // and still exists while other static objects are destroyed at exit.
    static plib::CGuardedValue<FeatureCache>* cache = new plib::CGuardedValue<FeatureCache>();
    return *cache;
}

CFtpClient::CFtpClient() : m_Socket(std::make_shared<plib::CIpSocket>()) {}

CFtpClient::~CFtpClient() { Stop(60000); }

// ---------------------------------------------------------------------------
// Session

ErrorCode CFtpClient::ReplyToErrorCode(const plib::TString& line)
{
    // The message starts at the first blank or dash, whichever comes earlier: "250-Done" gives
    // "Done". A separator that is not found counts as INT_MAX, so its -1 cannot win the
    // comparison. With neither present, from stays -1 and the message is empty.
    int32_t blank = line.Find(u" ");
    int32_t dash = line.Find(u"-");
    int32_t blankPos = blank < 0 ? INT_MAX : blank;
    int32_t dashPos = dash < 0 ? INT_MAX : dash;
    int32_t from = blankPos < dashPos ? blank : dash;
    plib::TString message;
    if (from >= 0) message = line.Mid(from).Trim(kLineBreaks).TrimLeft(u"-");
    plib::TString trimmed = line.Trim(kLineBreaks);
    // A read that brought nothing and the code 426 are both a lost connection. SendCommand and the
    // data connection methods write "426 ..." into the reply themselves to get this result.
    if (trimmed.IsEmpty() || LeadingNumber(line) == 426) return ErrorCode(message, ErrorCode::ConnectionLost);
    char16_t first = line.IsEmpty() ? 0 : line[0];
    // 3xx counts as Complete, so the 331 after USER lets Login go on and the 350 after REST lets a
    // command chain continue. 1xx falls through to Error, which is why the data connection methods
    // test 125 and 150 by number.
    if (first == u'2' || first == u'3') return ErrorCode(message, ErrorCode::Complete);
    return ErrorCode(message, ErrorCode::Error);
}

bool CFtpClient::ReceiveLine(std::vector<uint8_t>& line, uint32_t timeoutMs)
{
    // Cleared first, so that a read which brings nothing does not leave the previous line to be
    // taken for a new one.
    line.clear();
    return plib::CIpSocket::ReceiveMessage(*m_Socket, m_Splitter, timeoutMs, line);
}

// Gathers lines until the server has been silent for timeoutMs and returns them as one text. With
// 0 it takes just what has arrived already, which is how SendCommand drains leftovers before it
// sends.
plib::TString CFtpClient::ReadPendingLines(uint32_t timeoutMs)
{
    std::vector<uint8_t> collected;
    std::vector<uint8_t> line;
    // Silence is measured from the last line: readable bytes that make no
    // line yet (a TLS record without data, half a line) do not end the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        uint32_t left = now < deadline ? static_cast<uint32_t>(
                                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count())
                                       : 0;
        if (!SocketReadable(*m_Socket, left)) break;
        if (ReceiveLine(line, 0)) {
            if (collected.size() + line.size() > kMaxReplyBytes) {
                // A server that never stops talking: no reply is this long.
                ReplyTooLong();
                // The empty text looks like silence to the caller; m_ReplyTooLong is what tells
                // the two apart, and OpenSession tests it.
                return plib::TString();
            }
            collected.insert(collected.end(), line.begin(), line.end());
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            continue;
        }
        // With no time left, readable bytes that form no line must end the loop, or a call with
        // timeout 0 would spin on half a line.
        if (left == 0) break;
        // Nothing complete (or the peer closed): look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (m_Splitter.ExtractMessage(collected)) {
    }
    plib::TString text = DecodeReply(collected);
    if (!text.IsEmpty()) GetLogger()->Log(plib::kLogLogic, plib::TString(u"Server> ") + EscapeLines(text));
    return text;
}

// Gives up the session, since the unread rest of the reply would be taken for the answer to the
// next command. The splitter is cleared for the same reason, and the flag informs callers that get
// only text back from ReadPendingLines.
ErrorCode CFtpClient::ReplyTooLong()
{
    m_ReplyTooLong = true;
    m_Socket->Close();
    m_Splitter.Clear();
    ErrorCode error = ReplyTooLongError();
    GetLogger()->Log(plib::kLogError, error.Message + u", closing connection");
    return error;
}

// Sends one command or a chain separated by "|". The parts before the last go out without an
// argument, and the first one that is not Complete stops the chain with its answer in reply. "REST
// 1000|RETR" with a path sends "REST 1000" and, after a 350, "RETR path".
plib::TString CFtpClient::SendCommand(plib::TString& reply, plib::TString command, const plib::TString& argument)
{
    std::vector<plib::TString> parts = command.Split(u"|");
    // parts.back() below needs at least one element.
    if (parts.empty()) parts.push_back(plib::TString());
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        SendCommand(reply, parts[i], plib::TString());
        if (ReplyToErrorCode(reply).Code != ErrorCode::Complete) return reply;
    }
    command = parts.back();
    if (command.Find(u"\r") >= 0 || command.Find(u"\n") >= 0 || argument.Find(u"\r") >= 0 ||
        argument.Find(u"\n") >= 0) {
        // A line break would end this command and start another one.
        reply = u"501 Line breaks are not allowed in a command";
        GetLogger()->Log(plib::kLogError, reply);
        return reply;
    }
    // Late lines of an earlier reply are taken out first; otherwise the line read below would
    // answer the previous command and every later reply would be off by one.
    ReadPendingLines(0);

    std::string line = EncodeCommand(command);
    if (!argument.IsEmpty()) line += " " + EncodeCommand(argument);
    line += "\r\n";
    m_Socket->SendString(line);

    int32_t blank = command.Find(u" ");
    // The verb is compared without regard to case because typed custom commands pass through here
    // too: "pass secret" is logged as "pass *******".
    plib::TString verb = blank < 0 ? command : command.Mid(0, blank);
    plib::TString logged = verb.EqualsNoCase(u"pass") ? verb + u" *******" : plib::TString(line);
    GetLogger()->Log(plib::kLogLogic, plib::TString(u"Client> ") + plib::LogEscape(logged.Trim(kLineBreaks)));

    std::vector<uint8_t> bytes;
    if (!ReceiveLine(bytes, m_Timeout)) {
        GetLogger()->Log(plib::kLogError, u"Could not receive the server reply, closing connection");
        // Stands in for the missing reply, so that ReplyToErrorCode reports ConnectionLost without
        // a second error path.
        reply = u"426 Connection lost";
        return reply;
    }
    // One line is read. When it opens a longer reply, the rest stays for the caller's own loop or
    // for the drain at the start of the next command.
    reply = DecodeReply(bytes);
    GetLogger()->Log(plib::kLogLogic, plib::TString(u"Server> ") + EscapeLines(reply));
    return reply;
}

// Takes the greeting. The first line may need the full timeout; further lines are awaited until a
// pause of a twentieth of it, at least 500 ms. A timeout of 30000 gives a pause of 1500.
void CFtpClient::ReadReply()
{
    std::vector<uint8_t> bytes;
    ReceiveLine(bytes, m_Timeout);
    plib::TString text = DecodeReply(bytes);
    if (!text.IsEmpty()) GetLogger()->Log(plib::kLogLogic, plib::TString(u"Server> ") + EscapeLines(text));
    ReadPendingLines(std::max<uint32_t>(m_Timeout / 20, 500));
}

ErrorCode CFtpClient::Login(const plib::TString& user, const plib::TString& password)
{
    plib::TString reply;
    // "530 Not logged in" is a refused login: access denied, so that the
    // caller may ask for other credentials.
    auto answer = [this, &reply](const char16_t* verb, const plib::TString& argument) {
        ErrorCode result = ReplyToErrorCode(SendCommand(reply, verb, argument));
        if (result.Code == ErrorCode::Error && LeadingNumber(reply) == 530) result.Code = ErrorCode::AccessDenied;
        return result;
    };
    // PASS goes out only after USER was accepted, normally with 331. A refused USER ends the login
    // with its own error, and a 530 from either command becomes AccessDenied.
    ErrorCode result = answer(u"USER", user);
    if (result.Code != ErrorCode::Complete) return result;
    return answer(u"PASS", password);
}

ErrorCode CFtpClient::Connect(const plib::CInetAddress& address, const plib::TString& user,
                              const plib::TString& password)
{
    m_ServerAddress = plib::CInetAddress(address.GetHost(), address.GetPort());
    if (auto handler = LockHandler()) handler->OnConnected(ErrorCode(ErrorCode::InProgress), address, user, password);
    GetLogger()->Log(plib::kLogLogic, plib::TString(u"Connecting to ") + address.ToString());

    // A new session always starts on a fresh plain socket: the previous one
    // may be a TLS socket, and bytes left from it must not leak into this one.
    m_Socket = std::make_shared<plib::CIpSocket>();
    m_Splitter.Clear();
    ErrorCode result;
    if (!m_Socket->Connect(address)) {
        uint32_t error = plib::GetLastError();
        // An unknown host or a refused connection is a plain Error; other failures to connect are
        // reported as ConnectionLost.
        int32_t code = (error == plib::winerr::kWsaHostNotFound || error == plib::winerr::kWsaEconnrefused)
                           ? ErrorCode::Error
                           : ErrorCode::ConnectionLost;
        result = ErrorCode(plib::WinErrorMessage(error), code);
    } else {
        result = OpenSession(m_Socket, user, password);
    }
    LogResult(result);
    // The handler hears of a connection twice, as InProgress before the attempt and with the
    // result here. It is locked anew for each call and not held while the network is waited for.
    if (auto handler = LockHandler()) handler->OnConnected(result, address, user, password);
    return result;
}

// Takes over a connected socket and brings the session up in a fixed order: greeting, login, rest
// of the welcome text, binary type, features. The server address is the socket's actual peer; it
// later serves as the key of the feature cache and the target of passive data connections.
ErrorCode CFtpClient::OpenSession(const std::shared_ptr<plib::CIpSocket>& socket, const plib::TString& user,
                                  const plib::TString& password)
{
    m_Socket = socket;
    m_ServerAddress = socket->GetPeerAddress();
    m_ReplyTooLong = false;
    ReadReply();
    // The socket is closed by now, so a login on it would only hide the real reason behind a lost
    // connection.
    if (m_ReplyTooLong) return ReplyTooLongError();
    ErrorCode login = Login(user, password);
    if (!login.IsSuccess()) return login;
    // Servers often send several welcome lines after the login reply. They are read until a pause
    // of a fortieth of the timeout, at least 500 ms, so that they do not mix with the replies that
    // follow.
    ReadPendingLines(std::max<uint32_t>(m_Timeout / 40, 500));
    SetTranslationMode(Binary);
    ErrorCode features = RequestFeatures();
    // A server that answers FEAT with an error still gives a usable session, so that result is
    // dropped. After an oversized reply the socket is closed, and the error must reach the caller.
    if (m_ReplyTooLong) return features;
    return ErrorCode(ErrorCode::Complete);
}

// ---------------------------------------------------------------------------
// Features, text encoding, MODE Z

bool CFtpClient::HasFeature(const plib::TString& name) const { return m_Features.count(name) != 0; }

std::string CFtpClient::EncodeCommand(const plib::TString& text) const
{
    // DecodeReply makes the same test, so a name taken from a reply goes back to the server in the
    // encoding it came in.
    return HasFeature(u"UTF8") ? text.ToNarrow() : text.ToAnsi();
}

namespace {

// Strict UTF-8, except that a byte which starts no valid sequence becomes
// U+FFFD: one bad name must not make a whole reply line vanish (an empty
// reply would read as a lost connection).
plib::TString DecodeUtf8Lenient(const std::vector<uint8_t>& bytes)
{
    const char* p = reinterpret_cast<const char*>(bytes.data());
    // The strict conversion of the whole text is tried first. An empty result from non-empty bytes
    // means that it failed, and then the loop below goes byte by byte.
    plib::TString whole = plib::TString::FromUtf8(std::string_view(p, bytes.size()));
    if (!whole.IsEmpty() || bytes.empty()) return whole;
    std::u16string out;
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t b = bytes[i];
        // The lead byte tells the length: 0xC3 gives 2, 0xE2 gives 3. A continuation byte such as
        // 0x80, or 0xFF, gives 0 and is replaced.
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        std::u16string piece;
        // The bound is tested before the sequence is decoded, so a sequence cut off at the end is
        // not read past the buffer.
        if (len && i + len <= bytes.size() && (len == 1 || plib::DecodeUtf8(p + i, len, piece))) {
            if (len == 1)
                out.push_back(static_cast<char16_t>(b));
            else
                out += piece;
            i += len;
        } else {
            out.push_back(u'\xFFFD');
            // Just one byte is skipped, so the good characters after a bad one survive: C3 41
            // becomes U+FFFD and "A".
            ++i;
        }
    }
    return plib::TString(out);
}

}  // namespace

plib::TString CFtpClient::DecodeReply(const std::vector<uint8_t>& bytes) const
{
    if (HasFeature(u"UTF8")) return DecodeUtf8Lenient(bytes);
    size_t position = 0;
    plib::TString text;
    ReadAnsiText(bytes, position, text);
    // An empty text although bytes were consumed means that they could not be converted. If the
    // ANSI encoding is UTF-8, the lenient decoder can still save the line, so it does not read as
    // a lost connection.
    if (text.IsEmpty() && position > 0 && plib::AnsiIsUtf8()) {
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(position));
        // A closing NUL is a terminator and not part of the text.
        if (part.back() == 0) part.pop_back();
        text = DecodeUtf8Lenient(part);
    }
    return text;
}

ErrorCode CFtpClient::RequestFeatures()
{
    {
        // The inner scope releases the lock before the exchange with the server, so a slow server
        // does not hold up other clients that use the cache.
        plib::CReadLocalLock<FeatureCache> lock(GetFeatureCache());
        auto it = lock->find(m_ServerAddress);
        if (it != lock->end()) {
            if (m_Features != it->second) m_Features = it->second;
            return ErrorCode(ErrorCode::Complete);
        }
    }
    m_Features.clear();
    // Sent directly, because SendCommand would take the first line of the reply and the loop below
    // needs to see all of them.
    m_Socket->SendString("FEAT\r\n");
    GetLogger()->Log(plib::kLogLogic, u"Client> FEAT");
    std::vector<uint8_t> bytes;
    size_t received = 0;
    for (;;) {
        if (!ReceiveLine(bytes, m_Timeout)) {
            GetLogger()->Log(plib::kLogError, u"Could not receive the server reply, closing connection");
            return ErrorCode(ErrorCode::ConnectionLost);
        }
        received += bytes.size();
        if (received > kMaxReplyBytes) {
            // Part of a list is not kept: HasFeature would answer from it, and it must not reach
            // the cache either.
            m_Features.clear();
            return ReplyTooLong();
        }
        plib::TString line = DecodeReply(bytes);
        GetLogger()->Log(plib::kLogLogic, plib::TString(u"Server> ") + EscapeLines(line));
        int32_t dash = line.Find(u"-");
        int32_t blank = line.Find(u" ");
        bool digit = !line.IsEmpty() && line[0] >= u'0' && line[0] <= u'9';
        // A closing line starts with a digit and has no dash before its first blank. "211 End" and
        // "211 End - ok" end the reply, "211-Features" does not.
        bool final = digit && (dash < 0 || (blank >= 0 && blank < dash));
        if (final) {
            {
                // Stored whatever the code of the closing line is. A server that answers 500 gets
                // an empty set under its address, and later sessions do not ask it again.
                plib::CWriteLocalLock<FeatureCache> lock(GetFeatureCache());
                (*lock)[m_ServerAddress] = m_Features;
            }
            return ReplyToErrorCode(line);
        }
        // Feature lines are the indented ones. " REST STREAM" is stored as "REST STREAM", so
        // HasFeature finds it by the full text and not by its first word.
        if (!line.IsEmpty() && line[0] == u' ') {
            plib::TString feature = line.Trim(kLineBreaks);
            if (!feature.IsEmpty()) m_Features.insert(feature);
        }
    }
}

ErrorCode CFtpClient::SetCompressionMode(ECompressionMode mode)
{
    plib::TString reply;
    if (mode == NoCompression) {
        SendCommand(reply, u"MODE", u"S");
    } else {
        SendCommand(reply, u"MODE", u"Z");
        if (mode == ModeZBzip2) {
            ErrorCode z = ReplyToErrorCode(reply);
            if (z.Code != ErrorCode::Complete) return z;
            // The server has accepted MODE Z at this point. Should it refuse the BZIP2 engine
            // next, the mode recorded here still matches what it uses on the data connection.
            m_CompressionMode = ModeZZlib;
            SendCommand(reply, u"OPTS", u"MODE Z ENGINE BZIP2");
        }
    }
    ErrorCode result = ReplyToErrorCode(reply);
    // A refusal keeps the recorded mode. The transfers choose their codec from it, so it must
    // change only together with the server's side.
    if (result.Code == ErrorCode::Complete) m_CompressionMode = mode;
    return result;
}

// ---------------------------------------------------------------------------
// Single commands

ErrorCode CFtpClient::SimpleCommand(const char16_t* verb, const plib::TString& path,
                                    void (IClientHandler::*callback)(ErrorCode, const plib::TString&))
{
    // Shared course of the one-path commands: the chosen callback is called with InProgress, the
    // command is sent, the result is logged, and the same callback gets the result with the same
    // path.
    if (auto handler = LockHandler()) ((*handler).*callback)(ErrorCode(ErrorCode::InProgress), path);
    plib::TString reply;
    ErrorCode result = ReplyToErrorCode(SendCommand(reply, verb, path));
    LogResult(result);
    if (auto handler = LockHandler()) ((*handler).*callback)(result, path);
    return result;
}

ErrorCode CFtpClient::CreateDirectory(const plib::TString& folder)
{
    return SimpleCommand(u"MKD", folder, &IClientHandler::OnCreateDirectory);
}

ErrorCode CFtpClient::RemoveDirectory(const plib::TString& folder)
{
    return SimpleCommand(u"RMD", folder, &IClientHandler::OnRemoveDirectory);
}

ErrorCode CFtpClient::DeleteFile(const plib::TString& file)
{
    return SimpleCommand(u"DELE", file, &IClientHandler::OnDeleteFile);
}

ErrorCode CFtpClient::RenameFile(const plib::TString& oldPath, const plib::TString& newPath)
{
    if (auto handler = LockHandler()) handler->OnRenameFile(ErrorCode(ErrorCode::InProgress), oldPath, newPath);
    plib::TString reply;
    SendCommand(reply, u"RNFR", oldPath);
    ErrorCode result;
    // 350 means that the server holds the old name and waits for the new one. With any other
    // answer RNTO is not sent, and that answer becomes the result.
    if (LeadingNumber(reply) == 350)
        result = ReplyToErrorCode(SendCommand(reply, u"RNTO", newPath));
    else
        result = ReplyToErrorCode(reply);
    LogResult(result);
    if (auto handler = LockHandler()) handler->OnRenameFile(result, oldPath, newPath);
    return result;
}

ErrorCode CFtpClient::SetTranslationMode(ETranslationMode mode)
{
    plib::TString reply;
    return ReplyToErrorCode(SendCommand(reply, u"TYPE", mode == Ascii ? u"A" : u"I"));
}

ErrorCode CFtpClient::GetCurrentDirectory(plib::TString& folder)
{
    // Set before the command, so the caller has a usable path when the server refuses PWD or its
    // answer has no quoted part.
    folder = u"/";
    plib::TString reply;
    ErrorCode result = ReplyToErrorCode(SendCommand(reply, u"PWD", plib::TString()));
    if (result.Code != ErrorCode::Complete) return result;
    int32_t open = reply.Find(u"\"");
    // The path is the text between the first two quotes. In 257 "/pub" they stand at 4 and 9,
    // which gives /pub. Without a pair of quotes a warning is logged and the result stays Complete
    // with "/".
    int32_t close = open < 0 ? -1 : reply.Find(u"\"", open + 1);
    if (open >= 0 && close > open)
        folder = reply.SubstringBetween(open + 1, close);
    else
        GetLogger()->Log(plib::kLogWarning, plib::TString(u"Could not parse the current path from ") +
                                                EscapeLines(reply));
    return result;
}

ErrorCode CFtpClient::SendCustomCommand(const plib::TString& command)
{
    if (auto handler = LockHandler()) handler->OnCustomCommand(ErrorCode(ErrorCode::InProgress), command);
    ErrorCode result;
    if (command.Trim(kLineBreaks).IsEmpty()) {
        // Nothing to send: no half command goes out.
        result = ErrorCode(ErrorCode::Complete);
    } else {
        plib::TString first;
        // A line break at the end is cut off, as SendCommand refuses any command that contains
        // one. A break in the middle still leads to its 501.
        SendCommand(first, command.TrimRight(u"\r\n"), plib::TString());
        plib::TString text = first;
        if (auto handler = LockHandler()) handler->OnCustomCommand(ErrorCode(first, ErrorCode::InProgress), command);
        plib::TString last = first;
        // Decides whether more lines belong to the reply. Empty lines, lines without a number, 1xx
        // codes, numbers above 999 and a dash right after the code go on: "150 Opening" and
        // "226-Bye" continue, "226 Bye" ends.
        auto goesOn = [](const plib::TString& line) {
            bool found = false;
            int32_t n = LeadingNumber(line, &found);
            return line.IsEmpty() || !found || n < 200 || n > 999 || line.Find(u"-") == 3;
        };
        std::vector<uint8_t> bytes;
        size_t received = 0;
        while (goesOn(last)) {
            // Silence ends the loop without an error of its own; what has been collected until
            // then is still reported.
            if (!ReceiveLine(bytes, m_Timeout)) break;
            received += bytes.size();
            if (received > kMaxReplyBytes) {
                text = plib::TString();
                break;
            }
            plib::TString line = DecodeReply(bytes);
            text += line.TrimLeft(kLineBreaks) + kCrLf;
            GetLogger()->Log(plib::kLogLogic, plib::TString(u"Server> ") + EscapeLines(line));
            // The whole text so far is passed on, not just the new line, so the handler can
            // replace what it shows.
            if (auto handler = LockHandler()) handler->OnCustomCommand(ErrorCode(text, ErrorCode::InProgress), command);
            last = line;
        }
        // The code of the first line is put in front of the collected text. ReplyToErrorCode then
        // judges by that code and carries the complete text as the message. An oversized reply
        // closes the connection instead.
        result = received > kMaxReplyBytes ? ReplyTooLong()
                                           : ReplyToErrorCode(plib::TString::FromInt(LeadingNumber(first)) + u" " + text);
    }
    LogResult(result);
    if (auto handler = LockHandler()) handler->OnCustomCommand(result, command);
    return result;
}

// Passes the inner lines of a reply to take and returns the result of its closing line. The caller
// must have sent the command already, without SendCommand, which would have used up the first
// line.
ErrorCode CFtpClient::ReadMultilineReply(const std::function<void(const plib::TString&)>& take)
{
    std::vector<uint8_t> bytes;
    size_t received = 0;
    for (;;) {
        if (!ReceiveLine(bytes, m_Timeout)) {
            GetLogger()->Log(plib::kLogError, u"Could not receive the server reply, closing connection");
            return ErrorCode(ErrorCode::ConnectionLost);
        }
        received += bytes.size();
        if (received > kMaxReplyBytes) return ReplyTooLong();
        plib::TString line = DecodeReply(bytes);
        GetLogger()->Log(plib::kLogLogic, plib::TString(u"Server> ") + EscapeLines(line));
        bool found = false;
        int32_t n = LeadingNumber(line, &found);
        // Only a three-digit code can frame the reply. A content line such as "12 files" or "1234
        // blocks" goes to take, as does a line whose code is followed by neither a blank nor a
        // dash at index 3.
        if (!line.IsEmpty() && found && n >= 100 && n <= 999) {
            if (line.Find(u" ") == 3) return ReplyToErrorCode(line);
            if (line.Find(u"-") == 3) continue;
        }
        take(line.TrimLeft(kLineBreaks));
    }
}

// ---------------------------------------------------------------------------
// Listing

namespace {

bool MakeFileTime(int year, int month, int day, int hour, int minute, FILETIME& out)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into kDays.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    // The day is checked against its own month: 29 February passes for 2024 and fails for 2023.
    if (day < 1 || day > days) return false;
    plib::SYSTEMTIME st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    st.wHour = static_cast<uint16_t>(hour);
    st.wMinute = static_cast<uint16_t>(minute);
    return plib::SystemTimeToFileTime(st, out);
}

// The date column of ls -l in English: "Jan 12 10:30" or "Jan 12  2009".
bool ParseUnixDate(const std::string& text, FILETIME& out)
{
    static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                    "jul", "aug", "sep", "oct", "nov", "dec"};
    char month[16] = {};
    char rest[16] = {};
    unsigned day = 0;
    // The widths of 15 leave room for the NUL in the arrays of 16, however long the words of the
    // server are.
    if (std::sscanf(text.c_str(), "%15s %u %15s", month, &day, rest) != 3) return false;
    int m = 0;
    // Three letters decide, in upper or lower case, so "Jan" and "january" both give month 1.
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(month, kMonths[i], 3) == 0 && std::strlen(month) >= 3) m = i + 1;
    if (m == 0) return false;
    unsigned hour = 0, minute = 0, year = 0;
    if (std::sscanf(rest, "%u:%u", &hour, &minute) == 2 && std::strchr(rest, ':')) {
        time_t now = std::time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        year = static_cast<unsigned>(local.tm_year + 1900);
    } else {
        // The failed attempt above has already stored the year in hour: for "2009" the number is
        // read before the missing colon stops it. Without this reset the date would be refused.
        hour = minute = 0;
        if (std::sscanf(rest, "%u", &year) != 1) return false;
    }
    return MakeFileTime(static_cast<int>(year), m, static_cast<int>(day), static_cast<int>(hour),
                        static_cast<int>(minute), out);
}

void SetName(WIN32_FIND_DATAW& record, const std::string& utf8)
{
    plib::TString name = plib::TString::FromUtf8(utf8);
    // A name that is not valid UTF-8 converts to nothing. It is then taken through the other
    // conversion, so that the entry keeps a name.
    if (name.IsEmpty() && !utf8.empty()) name = plib::TString(utf8.c_str(), static_cast<int32_t>(utf8.size()), 0);
    // Longer names are cut at 259 units, which leaves room for the NUL. ListFiles relies on this
    // limit when it copies names back.
    int32_t n = std::min<int32_t>(name.GetLength(), 259);
    for (int32_t i = 0; i < n; ++i) record.cFileName[i] = name[i];
    record.cFileName[n] = 0;
}

}  // namespace

CFtpClient::LineKind CFtpClient::ParseListingLine(const std::string& line, WIN32_FIND_DATAW& record)
{
    // Tries two layouts, "01-12-09 10:30AM <DIR> docs" and "drwxr-xr-x 2 owner group 4096 Jan 12
    // 10:30 docs". A line of neither kind is None; a line whose name cannot be used is Skipped, so
    // that the callers can count it.
    record = WIN32_FIND_DATAW();
    // The parser would read the name only up to the NUL.
    if (line.find('\0') != std::string::npos) return LineKind::Skipped;
    // The text conversions below have no width, so each buffer can hold the whole line and its
    // NUL.
    size_t cap = line.size() + 1;
    std::vector<char> a(cap), b(cap), c(cap), d(cap), e(cap);
    unsigned month = 0, day = 0, year = 0, hour = 0, minute = 0;
    unsigned links = 0;
    std::string name;
    if (std::sscanf(line.c_str(), "%u-%u-%u%*[\r\n\t ]%u:%u%[^\r\n\t ]%*[\r\n\t ]%[^\r\n\t ]%*[\r\n\t ]%[^\r\n]",
                    &month, &day, &year, &hour, &minute, a.data(), b.data(), c.data()) == 8) {
        // A short year belongs to this century: 09 becomes 2009. A year above 1000 is taken as it
        // stands.
        int y = static_cast<int>(year) <= 1000 ? static_cast<int>(year) + 2000 : static_cast<int>(year);
        int h = static_cast<int>(hour);
        if (strcasecmp(a.data(), "pm") == 0) h += 12;
        FILETIME ft;
        // A date that makes no sense leaves the time at zero, and the entry is still listed.
        if (MakeFileTime(y, static_cast<int>(month), static_cast<int>(day), h, static_cast<int>(minute), ft))
            record.ftLastWriteTime = ft;
        if (strcasecmp(b.data(), "<dir>") == 0) {
            record.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        } else {
            record.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
            uint64_t size = std::strtoull(b.data(), nullptr, 10);
            // The size is split into two 32-bit halves: 5000000000 is stored as high 1 and low
            // 705032704.
            record.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
            record.nFileSizeLow = static_cast<uint32_t>(size);
        }
        name = c.data();
    } else if (std::sscanf(line.c_str(),
                           "%[^\r\n\t ]%*[\r\n\t ]%u%*[\r\n\t ]%[^\r\n\t ]%*[\r\n\t ]%*[^\r\n\t ]%*[\r\n\t ]%s%*[\r\n\t "
                           "]%12[A-Za-z0-9 :]%*[\r\n\t ]%[^\r\n]",
                           a.data(), &links, b.data(), c.data(), d.data(), e.data()) == 6) {
        // Six fields were stored; the group column is matched but not kept. The date takes up to
        // 12 characters, exactly the length of "Jan 12 10:30" and "Jan 12  2009", so the name
        // starts after it. A leading "d" marks a folder, and other types are listed as files.
        record.dwFileAttributes = a[0] == 'd' ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        FILETIME ft;
        if (ParseUnixDate(d.data(), ft)) record.ftLastWriteTime = ft;
        uint64_t size = std::strtoull(c.data(), nullptr, 10);
        record.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
        record.nFileSizeLow = static_cast<uint32_t>(size);
        name = e.data();
    } else {
        return LineKind::None;
    }
    // The folder itself and its parent are no entries, and they are not counted as skipped names
    // either.
    if (name.empty() || name == "." || name == "..") return LineKind::None;
    // Joined to a folder, such a name leads outside it.
    if (name.find('/') != std::string::npos) return LineKind::Skipped;
    SetName(record, name);
    return LineKind::Entry;
}

FileList CFtpClient::ParseListing(const std::vector<plib::TString>& lines, size_t* skipped, size_t limit)
{
    FileList records;
    if (skipped) *skipped = 0;
    for (const auto& text : lines) {
        // Stops at the limit, so unusable names in the lines after it do not appear in skipped.
        if (records.size() >= limit) break;
        WIN32_FIND_DATAW record;
        LineKind kind = ParseListingLine(text.ToNarrow(), record);
        if (kind == LineKind::Skipped && skipped) ++*skipped;
        if (kind == LineKind::Entry) records.push_back(record);
    }
    return records;
}

namespace {

// What a listing keeps of an entry until the reply has ended and the count
// is known: a tenth of a full record.
struct CListedEntry {
    uint32_t Attributes;
    uint32_t SizeHigh, SizeLow;
    FILETIME LastWrite;
    std::u16string Name;
};

}  // namespace

// Lists a folder over the control connection with CWD and STAT, so no data connection is needed.
// Both early failures and success leave through report, which gives the handler the final result
// together with the records.
ErrorCode CFtpClient::ListFiles(const plib::TString& folder, FileList& records)
{
    records.clear();
    if (auto handler = LockHandler()) handler->OnListFiles(ErrorCode(ErrorCode::InProgress), folder, records);
    auto report = [&](const ErrorCode& result) {
        LogResult(result);
        if (auto handler = LockHandler()) handler->OnListFiles(result, folder, records);
        return result;
    };
    plib::TString reply;
    // STAT is sent without a path, so the folder must be the current one first. A refused CWD ends
    // here, or the contents of another folder would be shown under this name.
    ErrorCode cwd = ReplyToErrorCode(SendCommand(reply, u"CWD", folder));
    if (cwd.Code != ErrorCode::Complete) return report(cwd);
    m_Socket->SendString("STAT -a\r\n");
    // Entries are parsed and counted as their lines come: a reply of many
    // short lines is refused at the bound, before it costs full records.
    std::vector<CListedEntry> listed;
    size_t skipped = 0;
    bool tooMany = false;
    WIN32_FIND_DATAW record;
    ErrorCode result = ReadMultilineReply([&](const plib::TString& line) {
        // Lines after the limit are dropped but still read, so the reply is used up to its end and
        // the connection stays in step for the next command.
        if (tooMany) return;
        LineKind kind = ParseListingLine(line.ToNarrow(), record);
        if (kind == LineKind::Skipped) ++skipped;
        if (kind != LineKind::Entry) return;
        // Tested before the entry is added: exactly kMaxListingEntries are accepted, and one more
        // makes the listing fail.
        if (listed.size() == kMaxListingEntries) {
            tooMany = true;
            // Swapping with an empty vector gives the memory back at once, whereas clear() would
            // keep its capacity until the reply ends.
            std::vector<CListedEntry>().swap(listed);
            return;
        }
        listed.push_back(CListedEntry{record.dwFileAttributes, record.nFileSizeHigh, record.nFileSizeLow,
                                      record.ftLastWriteTime, std::u16string(record.cFileName)});
    });
    if (!result.IsSuccess()) return report(result);
    if (tooMany) {
        result = ErrorCode(plib::TString(u"The listing of ") + folder + u" holds more than " +
                               plib::TString::FromInt(static_cast<int64_t>(kMaxListingEntries)) + u" entries",
                           ErrorCode::Error);
    } else {
        // The count is known now, so the large records are allocated once and not moved while the
        // list grows.
        records.reserve(listed.size());
        for (const CListedEntry& e : listed) {
            WIN32_FIND_DATAW& r = records.emplace_back();
            r.dwFileAttributes = e.Attributes;
            r.nFileSizeHigh = e.SizeHigh;
            r.nFileSizeLow = e.SizeLow;
            r.ftLastWriteTime = e.LastWrite;
            // Name came from a buffer that SetName ends after at most 259 units, so the copy and
            // the NUL below it fit.
            std::copy(e.Name.begin(), e.Name.end(), r.cFileName);
            r.cFileName[e.Name.size()] = 0;
        }
    }
    ReportSkippedNames(skipped, folder, records);
    return report(result);
}

// ---------------------------------------------------------------------------
// Data connections

bool CFtpClient::EstablishDataConnection(plib::TString& command, const plib::TString& argument,
                                         plib::CIpSocket& data, plib::TString& reply)
{
    // Opens the data connection and has the server start the command on it. Auto tries passive
    // first, then active, and keeps the one that worked for later transfers. On failure, callers
    // turn reply into their result.
    switch (m_DataConnectionMode) {
    case Auto:
        if (OpenPassiveDataConnection(command, argument, data, reply)) {
            m_DataConnectionMode = Passive;
            return true;
        }
        if (OpenActiveDataConnection(command, argument, data, reply)) {
            m_DataConnectionMode = Active;
            return true;
        }
        return false;
    case Passive: return OpenPassiveDataConnection(command, argument, data, reply);
    case Active: return OpenActiveDataConnection(command, argument, data, reply);
    default:
        GetLogger()->Log(plib::kLogAssertion,
                         u"Ftp::CFtpClient::EstablishDataConnection false && \"Unknown data connection mode\"");
        return false;
    }
}

bool CFtpClient::OpenPassiveDataConnection(plib::TString& command, const plib::TString& argument,
                                           plib::CIpSocket& data, plib::TString& reply)
{
    SendCommand(reply, u"PASV", plib::TString());
    if (LeadingNumber(reply) != 227) return false;
    int32_t open = reply.Find(u"(");
    std::vector<plib::TString> parts;
    if (open >= 0) parts = reply.Mid(open + 1).Split(u",");
    if (parts.size() != 6) {
        // Replaces the server's 227, which would count as Complete when the caller turns the reply
        // into its result.
        reply = u"550 Unexpected PASV command output";
        return false;
    }
    // The last two numbers are the high and low byte of the port: "4,210)" gives 4 * 256 + 210 =
    // 1234. The closing bracket does no harm, as LeadingNumber stops in front of it.
    int port = LeadingNumber(parts[4]) * 256 + LeadingNumber(parts[5]);
    // The address numbers of the reply are not used: data goes to the peer
    // of the control connection.
    plib::CInetAddress target(m_ServerAddress.GetHost(), port);
    // The connection is made before the command is sent, because the server is already listening
    // and will use this connection for the transfer.
    if (!data.Connect(target)) {
        reply = plib::TString(u"426 Could not connect to ") + target.ToString() + u", " + plib::WinErrorMessage();
        return false;
    }
    SendCommand(reply, command, argument);
    int32_t n = LeadingNumber(reply);
    // Only 125 and 150 say that data will flow. Otherwise the refusal stays in reply for the
    // caller.
    return n == 125 || n == 150;
}

bool CFtpClient::OpenActiveDataConnection(plib::TString& command, const plib::TString& argument,
                                          plib::CIpSocket& data, plib::TString& reply)
{
    static std::mt19937 random(static_cast<unsigned>(std::time(nullptr)));
    plib::CIpSocket listener;
    plib::CInetAddress local;
    for (int attempt = 0;; ++attempt) {
        local = m_Socket->GetLocalAddress();
        // Ports start at 8192 or at the control connection's local port if that is higher, plus a
        // random 0 to 999. A local port of 5000 gives 8192 to 9191. A port already in use leads to
        // another try, four in total.
        int base = local.GetPort() > 8192 ? local.GetPort() : 8192;
        int port = base + static_cast<int>(random() % 1000);
        // Listen on the address the PORT command announces, not on every
        // address of the machine.
        if (listener.Listen(plib::CInetAddress(local.GetHost(), port))) {
            local.SetPort(port);
            break;
        }
        if (attempt >= 3) return false;
    }
    plib::TString host = local.GetHost();
    // PORT takes the address and port as numbers separated by commas: port 8200 is sent as 32,8,
    // since 32 * 256 + 8 = 8200.
    host.Replace(u".", u",");
    plib::TString arg = host + u"," + plib::TString::FromInt(local.GetPort() / 256) + u"," +
                        plib::TString::FromInt(local.GetPort() % 256);
    SendCommand(reply, u"PORT", arg);
    if (LeadingNumber(reply) != 200) return false;
    SendCommand(reply, command, argument);
    int32_t n = LeadingNumber(reply);
    // 125: the server has connected already ("transfer starting"), as
    // servers that connect right after PORT say.
    if (n != 150 && n != 200 && n != 125) return false;
    if (!plib::CInetSocket::WaitReady(listener, 1, m_Timeout)) {
        // What the server has said meanwhile is added, as it may explain why no connection came.
        // The leading 426 makes it a lost connection for the caller.
        reply = plib::TString(u"426 Could not receive connection. ") + ReadPendingLines(0);
        return false;
    }
    plib::CIpSocket accepted;
    listener.Accept(accepted);
    // One connection is expected for each command, so the port is closed as soon as it has been
    // taken.
    listener.Close();
    if (!accepted.IsValid()) return false;
    // Only the server may connect to the announced port.
    plib::CInetAddress peer = accepted.GetPeerAddress();
    if (peer.GetHost() != plib::CInetAddress::GetNumericHost(m_ServerAddress)) {
        accepted.Close();
        reply = plib::TString(u"426 Data connection from unexpected address ") + peer.GetHost();
        return false;
    }
    data = accepted;
    return true;
}

// ---------------------------------------------------------------------------
// Transfers

void CFtpClient::ReportTransfer(const ErrorCode& result, bool upload, const plib::TString& localPath,
                                const plib::TString& remotePath, uint64_t done, uint64_t total)
{
    LogResult(result);
    if (auto handler = LockHandler()) handler->OnTransferProgress(result, upload, localPath, remotePath, done, total);
}

bool CFtpClient::CheckResume(const plib::TString& localPath, const plib::TString& remotePath, uint64_t position)
{
    // Tells whether the first position bytes of both files agree, so that a transfer may continue
    // there. It returns false only when the server gave a checksum and it differs; a server
    // without XCRC does not prevent resuming.
    if (position == 0) return true;
    plib::TString reply;
    ErrorCode crc = ReplyToErrorCode(
        SendCommand(reply, u"XCRC", remotePath + u" " + plib::TString::FromInt(static_cast<int64_t>(position))));
    if (crc.Code != ErrorCode::Complete) return true;
    unsigned server = 0;
    // An unreadable answer counts as 0. It then differs from the local checksum unless that is 0
    // too, and the transfer starts over.
    if (std::sscanf(crc.GetText(true).ToNarrow().c_str(), "%x", &server) != 1) server = 0;
    uint32_t local = ComputeFileCrc32(localPath, position);
    if (server != local) {
        GetLogger()->Log(plib::kLogLogic, u"File CRC does not match, restarting transfer");
        return false;
    }
    GetLogger()->Log(plib::kLogLogic, plib::TString(u"File CRC ") + plib::TString::FromInt(local) +
                                          u" matches local file, resuming transfer");
    return true;
}

ErrorCode CFtpClient::SendBuffer(ErrorCode& result, const plib::TString& localPath, const plib::TString& remotePath,
                                 const std::vector<uint8_t>& buffer, uint64_t position, plib::CIpSocket& data,
                                 uint64_t total)
{
    // Sends the buffer in pieces of at most 32768 bytes so that progress can be reported in
    // between: 70000 bytes go as 32768, 32768 and 4464. position is where the buffer starts in the
    // transfer and is added to the reported count.
    size_t sent = 0;
    while (sent < buffer.size()) {
        size_t piece = std::min<size_t>(32768, buffer.size() - sent);
        if (!data.SendBytes(buffer.data() + sent, piece)) {
            result = ErrorCode(plib::WinErrorMessage(), ErrorCode::ConnectionLost);
            ReportTransfer(result, true, localPath, remotePath, position + sent, total);
            return result;
        }
        sent += piece;
        if (auto handler = LockHandler())
            handler->OnTransferProgress(ErrorCode(ErrorCode::InProgress), true, localPath, remotePath,
                                        position + sent, total);
    }
    result = ErrorCode(ErrorCode::Complete);
    return result;
}

ErrorCode CFtpClient::UploadFile(const plib::TString& localPath, const plib::TString& remotePath, uint64_t position)
{
    uint64_t size = plib::FileUtil::GetFileSize(localPath);
    if (auto handler = LockHandler())
        handler->OnTransferProgress(ErrorCode(ErrorCode::InProgress), true, localPath, remotePath, 0, size);
    uint64_t p = position;
    // kUnknownSize asks for the resume point to be found: the size of the remote file, if its
    // start matches the local one. When the server knows no such file, the upload starts at 0.
    if (p == kUnknownSize) {
        WIN32_FIND_DATAW record;
        FileList scratch;
        if (GetFileInfo(remotePath, record, scratch).IsSuccess()) {
            p = FindDataSize(record);
            if (!CheckResume(localPath, remotePath, p)) p = 0;
        } else {
            p = 0;
        }
    }
    // A remote file longer than the local one cannot be its beginning, so everything is sent
    // again.
    if (p > size) p = 0;
    uint64_t done = p;
    ErrorCode result;

    FilePtr file(std::fopen(localPath.ToNarrow().c_str(), "rb"));
    if (!file) {
        // errno is saved at once, before a later call can change it.
        plib::SetLastErrorFromErrno(errno);
        result = ErrorCode(plib::WinErrorMessage(), ErrorCode::Error);
        ReportTransfer(result, true, localPath, remotePath, done, size);
        return result;
    }
    plib::TString reply;
    if (HasFeature(u"UPLOAD_SIZE"))
        SendCommand(reply, u"UPLOAD_SIZE", plib::TString::FromInt(static_cast<int64_t>(size)));

    plib::CIpSocket data;
    bool open = false;
    if (p != 0) {
        plib::TString appe(u"APPE");
        open = EstablishDataConnection(appe, remotePath, data, reply);
        if (open) {
            // A failed seek leaves p as it is, so STOR is not tried below and the error branch
            // after it is reached.
            if (fseeko(file.get(), static_cast<off_t>(p), SEEK_SET) != 0) open = false;
        } else {
            // The server refused to append. Clearing both counters makes the STOR branch send the
            // file from its start.
            p = 0;
            done = 0;
        }
    }
    if (!open && p == 0) {
        plib::TString stor(u"STOR");
        open = EstablishDataConnection(stor, remotePath, data, reply);
        if (!open) {
            result = ReplyToErrorCode(reply);
            ReportTransfer(result, true, localPath, remotePath, done, size);
            return result;
        }
    }
    if (!open) {
        plib::SetLastErrorFromErrno(errno);
        result = ErrorCode(plib::WinErrorMessage(), ErrorCode::Error);
        ReportTransfer(result, true, localPath, remotePath, done, size);
        return result;
    }

    std::shared_ptr<plib::ICompressor> compressor = plib::CreateCompressor(m_CompressionMode);
    data.SetSendBufferSize(static_cast<int>(m_BufferSize));
    std::vector<uint8_t> buffer(65536);
    std::vector<uint8_t> output;
    // Input bytes the compressor has swallowed without giving output. done counts bytes of the
    // file, not compressed ones, so they are added when output has gone out: two blocks of 65536,
    // the first without output, raise done by 131072 after the second.
    uint64_t heldBack = 0;
    for (;;) {
        size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0) {
            compressor->Process(buffer.data(), got);
            compressor->TakeOutput(output);
            heldBack += got;
            if (!output.empty()) {
                ErrorCode sent;
                if (!SendBuffer(sent, localPath, remotePath, output, done, data, size).IsSuccess()) {
                    ReportTransfer(sent, true, localPath, remotePath, done, size);
                    return sent;
                }
                done += heldBack;
                heldBack = 0;
            }
            if (auto handler = LockHandler())
                handler->OnTransferProgress(ErrorCode(ErrorCode::InProgress), true, localPath, remotePath, done, size);
        }
        // A short read means the end of the file or an error; ferror below tells which.
        if (got < buffer.size()) break;
    }
    if (std::ferror(file.get())) {
        plib::SetLastErrorFromErrno(errno);
        result = ErrorCode(plib::WinErrorMessage(), ErrorCode::Error);
        ReportTransfer(result, true, localPath, remotePath, done, size);
        return result;
    }
    // The compressor may still hold data. Without this last part the server would get a cut-off
    // stream.
    compressor->Finish(output);
    ErrorCode sent;
    if (!SendBuffer(sent, localPath, remotePath, output, done, data, size).IsSuccess()) {
        result = ErrorCode(plib::WinErrorMessage(), ErrorCode::Error);
        ReportTransfer(result, true, localPath, remotePath, done, size);
        return result;
    }
    done += heldBack;
    file.reset();
    // Closing the data connection tells the server that the file has ended. It must come before
    // the wait for the closing reply, which the server sends only afterwards.
    data.Close();

    std::vector<uint8_t> bytes;
    ReceiveLine(bytes, m_Timeout);
    result = ReplyToErrorCode(DecodeReply(bytes));
    // EndOfFile lets the handler tell a finished transfer from the InProgress calls before it.
    // Other results, such as a lost connection, pass unchanged.
    if (result.Code == ErrorCode::Complete) result = ErrorCode(ErrorCode::EndOfFile);
    ReportTransfer(result, true, localPath, remotePath, done, size);
    return result;
}

ErrorCode CFtpClient::DownloadFile(const plib::TString& localPath, const plib::TString& remotePath)
{
    if (auto handler = LockHandler())
        handler->OnTransferProgress(ErrorCode(ErrorCode::InProgress), false, localPath, remotePath, 0, kUnknownSize);
    std::string local = localPath.ToNarrow();
    // Opened for appending: an existing file keeps its content and a missing one is created with
    // length 0. The length is the place to resume from.
    FilePtr file(std::fopen(local.c_str(), "ab+"));
    uint64_t p = 0;
    if (file) {
        fseeko(file.get(), 0, SEEK_END);
        off_t length = ftello(file.get());
        p = length > 0 ? static_cast<uint64_t>(length) : 0;
        if (!CheckResume(localPath, remotePath, p)) p = 0;
    }
    uint64_t done = p;
    ErrorCode result;
    plib::TString command(u"RETR");
    // For p = 1000 the command is "REST 1000|RETR", which SendCommand sends as two commands. If
    // REST is refused, RETR is not sent.
    if (p != 0) command = plib::TString(u"REST ") + plib::TString::FromInt(static_cast<int64_t>(p)) + u"|RETR";
    plib::CIpSocket data;
    plib::TString reply;
    if (!EstablishDataConnection(command, remotePath, data, reply)) {
        result = ReplyToErrorCode(reply);
        ReportTransfer(result, false, localPath, remotePath, done, kUnknownSize);
        return result;
    }
    // The file is emptied only now that the server has agreed to send. A refused download leaves
    // an existing local file as it was.
    if (p == 0) {
        file.reset();
        file.reset(std::fopen(local.c_str(), "wb"));
    }
    if (!file) {
        plib::SetLastErrorFromErrno(errno);
        GetLogger()->Log(plib::kLogError, plib::TString(u"Could not open local file ") + localPath);
        result = ErrorCode(plib::WinErrorMessage(), ErrorCode::Error);
        ReportTransfer(result, false, localPath, remotePath, done, kUnknownSize);
        return result;
    }

    std::shared_ptr<plib::ICompressor> decompressor =
        plib::CreateDecompressor(m_CompressionMode == NoCompression);
    std::vector<uint8_t> received;
    std::vector<uint8_t> output;
    bool corrupt = false;
    // Appends the decoded bytes to the file and sets both counters to what it really holds. A
    // short write, for instance on a full disk, returns false and ends the transfer.
    auto writeOut = [&]() {
        if (output.empty()) return true;
        size_t written = std::fwrite(output.data(), 1, output.size(), file.get());
        p += written;
        done = p;
        return written == output.size();
    };
    // Data may pause longer than a reply, so six timeouts are allowed. A closed connection also
    // counts as readable and shows up as a read without bytes.
    while (SocketReadable(data, 6 * m_Timeout)) {
        bool got = data.Receive(received, 0) && !received.empty();
        if (!got) {
            // No more input: the decompressor gives out its rest and reports whether the stream
            // was whole. A compressed stream that was cut off is found here.
            if (!decompressor->Finish(output)) corrupt = true;
        } else {
            if (!decompressor->Process(received.data(), received.size())) corrupt = true;
            // A provisional count of bytes as they arrived, for the progress report. writeOut puts
            // done back to the bytes in the file.
            done += received.size();
            if (auto handler = LockHandler())
                handler->OnTransferProgress(ErrorCode(ErrorCode::InProgress), false, localPath, remotePath, done,
                                            kUnknownSize);
            decompressor->TakeOutput(output);
        }
        bool hadOutput = !output.empty();
        if (!writeOut()) {
            file.reset();
            result = ErrorCode(ErrorCode::Error);
            ReportTransfer(result, false, localPath, remotePath, done, kUnknownSize);
            return result;
        }
        // Output held back at the decompressor's limit comes out before more
        // input goes in.
        while (!corrupt && decompressor->HasPendingOutput()) {
            // Called without input, the decompressor continues with what it already holds. Each
            // portion is written before the next is asked for, so a small input that expands
            // greatly does not pile up in memory.
            if (!decompressor->Process(nullptr, 0)) corrupt = true;
            decompressor->TakeOutput(output);
            hadOutput = hadOutput || !output.empty();
            if (!writeOut()) {
                file.reset();
                result = ErrorCode(ErrorCode::Error);
                ReportTransfer(result, false, localPath, remotePath, done, kUnknownSize);
                return result;
            }
        }
        if (corrupt) break;
        // The end is reached when a read brings nothing and no output was left either. After a
        // last flush the loop goes round once more.
        if (!got && !hadOutput) break;
    }
    // Closed before the final report, so buffered bytes are on their way to disk and the handler
    // can use the file.
    file.reset();
    data.Close();

    std::vector<uint8_t> bytes;
    // Read after a corrupt stream as well, so that the closing reply does not stay behind for the
    // next command.
    ReceiveLine(bytes, m_Timeout);
    plib::TString line = DecodeReply(bytes);
    GetLogger()->Log(plib::kLogLogic, plib::TString(u"Transfer completion message is ") + EscapeLines(line));
    result = ReplyToErrorCode(line);
    if (result.Code == ErrorCode::Complete) result = ErrorCode(ErrorCode::EndOfFile);
    // Data that did not decompress is no complete file, whatever the server says.
    if (corrupt) result = ErrorCode(u"The received data could not be decompressed", ErrorCode::Error);
    ReportTransfer(result, false, localPath, remotePath, done, kUnknownSize);
    return result;
}

}  // namespace Ftp
