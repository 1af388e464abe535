// The D-Bus wire format, as much of it as a client that calls methods needs:
// method calls built in little-endian order, and replies, errors and signals
// read in either byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dbus {

enum class MessageType : std::uint8_t {
  Invalid = 0,
  MethodCall = 1,
  MethodReturn = 2,
  Error = 3,
  Signal = 4,
};

// The largest message we read; the bus never sends a notifying client
// anything near it, and a peer that claims more is not followed.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

// Appends values in little-endian order, each aligned to its natural
// boundary counted from the start of what is written (a message body starts
// on an 8-byte boundary, so the body may be written on its own).
class Writer {
 public:
  void align(std::size_t n);
  void byte(std::uint8_t v);
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void string(std::string_view s);     // 's' and 'o'
  void signature(std::string_view s);  // 'g'
  // An array: beginArray writes the length to be filled in and the padding
  // up to the elements' alignment; endArray fills in the length.
  struct Array {
    std::size_t lengthAt, elementsAt;
  };
  Array beginArray(std::size_t elementAlignment);
  void endArray(Array array);

  const std::string& bytes() const { return m_bytes; }
  std::string take() { return std::move(m_bytes); }

 private:
  std::string m_bytes;
};

struct MethodCall {
  std::string destination, path, interface, member;
  std::string signature;  // of the body; empty: no body
  std::string body;       // marshalled by a Writer
};

// The whole message, header and body, with the given serial (never 0).
std::string marshalMethodCall(const MethodCall& call, std::uint32_t serial);

// What a reader needs of a received message.
struct Message {
  MessageType type = MessageType::Invalid;
  bool bigEndian = false;
  std::uint32_t serial = 0;
  std::optional<std::uint32_t> replySerial;
  std::string errorName;
  std::string signature;  // of the body
  std::string body;
};

// How many bytes the message at the start of `data` takes once complete:
// 0 while fewer than its fixed header have arrived. An error (a bad byte
// order mark or version, or a message larger than maxBytes) leaves error set.
struct FrameSize {
  std::size_t bytes = 0;
  std::string error;
};
FrameSize frameSize(std::string_view data, std::size_t maxBytes = kMaxMessageBytes);

// Reads one complete message (as many bytes as frameSize said). Returns
// nothing and sets error when it is malformed.
std::optional<Message> parseMessage(std::string_view data, std::string* error);

// The first value of the body when it is a string (an error's message, a
// Hello's unique name); nothing otherwise.
std::optional<std::string> firstString(const Message& message);

}  // namespace dbus
