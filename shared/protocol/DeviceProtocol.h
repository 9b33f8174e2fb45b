#pragma once

// The device protocol between an evaluator driver and the communication server, shared by the
// reference driver and vantrel-site so that both ends use the same numbers. docs/device-protocol.md
// describes it for vendors.

#include <cstddef>
#include <cstdint>

namespace DeviceProtocol {

// Every call is POST kPathPrefix + method name, a JSON object in and a JSON object out.
inline constexpr const char* kPathPrefix = "/API/Evaluator/";

// Reply codes sent by the server ("code"); anything non-zero is a failure with "text".
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFailed = 1;              // the device refused, reason in text
inline constexpr int32_t kBadRequest = 2;          // malformed request or argument out of range
inline constexpr int32_t kUnknownSession = 3;      // the server does not know the session: connect again
inline constexpr int32_t kNotOnDuty = 4;           // no staff member logged in on the device
inline constexpr int32_t kPaused = 5;              // service is paused
inline constexpr int32_t kNoSuchMethod = 6;        // the server does not implement the method
inline constexpr int32_t kDeviceNotRegistered = 7; // Connect for an address the site does not know
inline constexpr int32_t kLoginRefused = 8;        // wrong password, disabled account, too many failures
inline constexpr int32_t kPageNotConnected = 9;    // an action for a device whose evaluator page is not connected
inline constexpr int32_t kNotAuthorised = 10;      // no valid device key proof or MAC, a replay, a bad pairing code
inline constexpr int32_t kCaseRated = 11;          // the case has a rating already

// The text of a code 1 when the site cannot answer within its deadline (its database is away or
// too slow, a queue is full). The staff service tells its callers the same words.
inline constexpr const char* kServerBusyText = "服务器忙，请稍后再试";

// Results the driver makes up itself when no usable reply arrives. They are far from the
// server's codes so that a log reader can tell where a failure came from.
inline constexpr int32_t kResultTimeout = 1001;        // no reply within Timeout; LastError Null
inline constexpr int32_t kResultUnreachable = 1002;    // refused, unknown host, no route
inline constexpr int32_t kResultConnectionLost = 1003; // closed or reset before the reply was complete
inline constexpr int32_t kResultBadReply = 1004;       // not HTTP 200, not JSON, wrong shape or too large
inline constexpr int32_t kResultNotConnected = 1005;   // a method before Connect
inline constexpr int32_t kResultBadAddress = 1006;     // Connect with an address or port that cannot be used
inline constexpr int32_t kResultKeyFile = 1007;        // the device key file is unreadable, too open or damaged
inline constexpr int32_t kResultBadCode = 1008;        // a pairing code that is empty

// A reply larger than this is not read to the end.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

} // namespace DeviceProtocol
