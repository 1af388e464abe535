/*
 * Builds and reads D-Bus messages. Writer lays out values in little-endian with the alignment
 * padding the wire format needs. marshalMethodCall uses it for a method call's header and then
 * appends a body that the caller has already encoded. On the receiving side, frameSize reads the
 * 16-byte fixed header to tell how many bytes a complete message takes, and parseMessage decodes
 * exactly one whole message in either byte order, keeping the reply serial, error name and body
 * signature and skipping any other header field by its type. firstString then reads a leading
 * string from the body.
 */
#include "desktop/DBusWire.h"

namespace dbus {

namespace {

// Header field codes as they appear in each field's first byte; only these are written or picked
// out when reading.
enum HeaderField : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSignatureField = 8,
};

// Byte order, type, flags, version, body length, serial and the length of the header-field array.
constexpr std::size_t kFixedHeaderBytes = 16;
// Containers nested deeper than this are refused (the bus allows 64 in all).
constexpr int kMaxDepth = 64;

// Padding each type code needs before its value: arrays are aligned for their u32 length, structs
// and dict entries to 8, and bytes, signatures and variants not at all.
std::size_t alignmentOf(char code) {
  switch (code) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:  // y, g, v
      return 1;
  }
}

// Reads values of one byte order out of a complete message; every read is
// bounds-checked, and the first failure sticks.
class Reader {
 public:
  Reader(std::string_view data, bool bigEndian) : m_data(data), m_bigEndian(bigEndian) {}

  bool ok() const { return m_ok; }
  std::size_t pos() const { return m_pos; }
  void seek(std::size_t pos) { m_pos = pos; }

  void align(std::size_t n) {
    // Rounds up; for example pos 5 with n 4 gives 8. Padding that would run past the data fails.
    const std::size_t to = (m_pos + n - 1) / n * n;
    if (to > m_data.size()) return fail();
    m_pos = to;
  }
  std::uint8_t byte() {
    if (!need(1)) return 0;
    return static_cast<std::uint8_t>(m_data[m_pos++]);
  }
  std::uint32_t u32() {
    align(4);
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // Big-endian data takes the bytes in order, little-endian data in reverse: bytes 01 00 00 00
      // read as little-endian give 1.
      const auto b = static_cast<std::uint8_t>(m_data[m_pos + (m_bigEndian ? i : 3 - i)]);
      v = (v << 8) | b;
    }
    m_pos += 4;
    return v;
  }
  std::string string() {
    const std::uint32_t n = u32();
    return text(n);
  }
  // A signature's length is a single byte and has no padding before it.
  std::string signature() { return text(byte()); }

  // Skips one complete type from the front of sig, and its value.
  void skip(std::string_view& sig, int depth) {
    if (sig.empty() || depth > kMaxDepth) return fail();
    const char code = sig.front();
    sig.remove_prefix(1);
    switch (code) {
      case 'y':
        byte();
        return;
      case 'n':
      case 'q':
        align(2);
        advance(2);
        return;
      case 'b':
      case 'i':
      case 'u':
      case 'h':
        u32();
        return;
      case 'x':
      case 't':
      case 'd':
        align(8);
        advance(8);
        return;
      case 's':
      case 'o':
        string();
        return;
      case 'g':
        signature();
        return;
      case 'v': {
        const std::string inner = signature();
        std::string_view rest = inner;
        // The variant's own signature names the one value that follows it.
        skip(rest, depth + 1);
        if (!rest.empty()) fail();  // a variant holds exactly one type
        return;
      }
      case 'a': {
        // The length counts only the elements, not the padding before the first one, so the
        // elements are stepped over whole and their type is then removed from sig without reading
        // anything.
        const std::uint32_t n = u32();
        if (sig.empty()) return fail();
        align(alignmentOf(sig.front()));
        advance(n);
        skipType(sig, depth + 1);
        return;
      }
      case '(':
      case '{': {
        const char close = code == '(' ? ')' : '}';
        // A struct or dict entry starts on an 8-byte boundary even when its first member needs
        // less.
        align(8);
        while (m_ok && !sig.empty() && sig.front() != close) skip(sig, depth + 1);
        // A signature with no closing bracket fails.
        if (sig.empty()) return fail();
        sig.remove_prefix(1);
        return;
      }
      default:
        return fail();
    }
  }

 private:
  void fail() { m_ok = false; }
  bool need(std::size_t n) {
    // Written as n > size − pos so that the test cannot overflow; pos never passes the size, since
    // every move is checked first.
    if (!m_ok || n > m_data.size() - m_pos) {
      m_ok = false;
      return false;
    }
    return true;
  }
  void advance(std::size_t n) {
    if (need(n)) m_pos += n;
  }
  // n bytes of text and the nul after them.
  std::string text(std::size_t n) {
    // n bytes and a nul byte must fit, and the byte after the text must be that nul.
    if (!need(n) || n + 1 > m_data.size() - m_pos || m_data[m_pos + n] != '\0') {
      m_ok = false;
      return {};
    }
    std::string s(m_data.substr(m_pos, n));
    m_pos += n + 1;
    return s;
  }
  // Takes one complete type off the front of sig without reading a value
  // (the elements of an array are skipped by its length).
  void skipType(std::string_view& sig, int depth) {
    if (sig.empty() || depth > kMaxDepth) return fail();
    const char code = sig.front();
    sig.remove_prefix(1);
    // An array's element type follows its "a" and is taken off the same way.
    if (code == 'a') return skipType(sig, depth + 1);
    if (code == '(' || code == '{') {
      const char close = code == '(' ? ')' : '}';
      while (m_ok && !sig.empty() && sig.front() != close) skipType(sig, depth + 1);
      if (sig.empty()) return fail();
      sig.remove_prefix(1);
    }
  }

  std::string_view m_data;
  bool m_bigEndian;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

}  // namespace

void Writer::align(std::size_t n) {
  while (m_bytes.size() % n) m_bytes.push_back('\0');
}

void Writer::byte(std::uint8_t v) { m_bytes.push_back(static_cast<char>(v)); }

void Writer::u32(std::uint32_t v) {
  align(4);
  // Always little-endian: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Writer::string(std::string_view s) {
  // The length leaves out the trailing nul.
  u32(static_cast<std::uint32_t>(s.size()));
  m_bytes.append(s);
  m_bytes.push_back('\0');
}

void Writer::signature(std::string_view s) {
  byte(static_cast<std::uint8_t>(s.size()));
  m_bytes.append(s);
  m_bytes.push_back('\0');
}

Writer::Array Writer::beginArray(std::size_t elementAlignment) {
  u32(0);
  // The length's place is remembered so that endArray can fill it in once the elements are
  // written.
  const std::size_t lengthAt = m_bytes.size() - 4;
  // The padding to the first element is there even when the array is empty,
  // and does not count in the length.
  align(elementAlignment);
  return {lengthAt, m_bytes.size()};
}

void Writer::endArray(Array array) {
  // Counted from the first element, after the padding, as a reader expects.
  const auto n = static_cast<std::uint32_t>(m_bytes.size() - array.elementsAt);
  for (int i = 0; i < 4; ++i)
    m_bytes[array.lengthAt + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

namespace {
void headerField(Writer& w, HeaderField code, char type, std::string_view value) {
  // Each header field is a struct, so it starts on an 8-byte boundary.
  w.align(8);
  w.byte(code);
  // The field's value is a variant: a one-code signature, then the value itself.
  w.signature(std::string_view(&type, 1));
  if (type == 'g')
    w.signature(value);
  else
    w.string(value);
}
}  // namespace

std::string marshalMethodCall(const MethodCall& call, std::uint32_t serial) {
  Writer w;
  w.byte('l');  // little endian
  w.byte(static_cast<std::uint8_t>(MessageType::MethodCall));
  // No flags are set.
  w.byte(0);  // flags: a reply is expected
  w.byte(1);  // protocol version
  // The body's length as given; it has to be little-endian to match the 'l' written above.
  w.u32(static_cast<std::uint32_t>(call.body.size()));
  w.u32(serial);
  // The elements of the header-field array are structs, so they are aligned to 8.
  const Writer::Array fields = w.beginArray(8);
  headerField(w, kPath, 'o', call.path);
  if (!call.interface.empty()) headerField(w, kInterface, 's', call.interface);
  headerField(w, kMember, 's', call.member);
  if (!call.destination.empty()) headerField(w, kDestination, 's', call.destination);
  if (!call.signature.empty()) headerField(w, kSignatureField, 'g', call.signature);
  w.endArray(fields);
  w.align(8);  // the body starts on an 8-byte boundary
  std::string message = w.take();
  // The body is appended unchanged after the padding.
  message += call.body;
  return message;
}

FrameSize frameSize(std::string_view data, std::size_t maxBytes) {
  FrameSize size;
  // No error and no size: more bytes are needed, as below while fewer than 16 are in.
  if (data.empty()) return size;
  if (data[0] != 'l' && data[0] != 'B') {
    size.error = "a message with an unknown byte order";
    return size;
  }
  if (data.size() < kFixedHeaderBytes) return size;
  // Only protocol version 1 is accepted.
  if (data[3] != 1) {
    size.error = "a message of protocol version " + std::to_string(int(data[3]));
    return size;
  }
  // The reader only sees the fixed header, so the reads below cannot go past it.
  Reader r(data.substr(0, kFixedHeaderBytes), data[0] == 'B');
  r.seek(4);
  const std::uint64_t body = r.u32();
  r.seek(12);
  const std::uint64_t fields = r.u32();
  // The header is padded to a multiple of 8: 61 bytes of fields give 16 + 61 = 77, rounded up to
  // 80; with a 20-byte body the message takes 100 bytes.
  const std::uint64_t header = (kFixedHeaderBytes + fields + 7) / 8 * 8;
  // The sum is in 64 bits, so two 32-bit lengths cannot overflow it.
  if (header + body > maxBytes) {
    size.error = "a message of " + std::to_string(header + body) + " bytes, more than the " +
                 std::to_string(maxBytes) + " accepted";
    return size;
  }
  size.bytes = static_cast<std::size_t>(header + body);
  return size;
}

std::optional<Message> parseMessage(std::string_view data, std::string* error) {
  const auto bad = [&](const char* why) -> std::optional<Message> {
    if (error) *error = why;
    return std::nullopt;
  };
  // With the data's own size as the limit, the message has to fill the data exactly.
  const FrameSize size = frameSize(data, data.size());
  if (!size.error.empty() || size.bytes != data.size()) return bad("a malformed message");
  Message m;
  m.bigEndian = data[0] == 'B';
  m.type = static_cast<MessageType>(static_cast<std::uint8_t>(data[1]));
  Reader r(data, m.bigEndian);
  r.seek(4);
  const std::uint32_t bodyBytes = r.u32();
  m.serial = r.u32();
  const std::uint32_t fieldBytes = r.u32();
  const std::size_t fieldsEnd = kFixedHeaderBytes + fieldBytes;
  while (r.ok() && r.pos() < fieldsEnd) {
    r.align(8);
    const std::uint8_t code = r.byte();
    const std::string type = r.signature();
    // Only these three fields are read, and only with their expected types; any other code or type
    // is skipped by its signature.
    if (code == kReplySerial && type == "u") {
      m.replySerial = r.u32();
    } else if (code == kErrorName && type == "s") {
      m.errorName = r.string();
    } else if (code == kSignatureField && type == "g") {
      m.signature = r.signature();
    } else {
      std::string_view sig = type;
      r.skip(sig, 0);
      // The field's signature has to be one complete type.
      if (!sig.empty()) return bad("a malformed header field");
    }
  }
  // The fields have to end exactly where the header's array length says they do.
  if (!r.ok() || r.pos() != fieldsEnd) return bad("a malformed message header");
  // frameSize has checked that the header and body together fill the data, so the body is its last
  // bodyBytes bytes.
  m.body.assign(data.substr(data.size() - bodyBytes));
  // A serial of 0 is not valid, so such a message is refused.
  if (m.serial == 0) return bad("a message without a serial");
  return m;
}

std::optional<std::string> firstString(const Message& message) {
  if (message.signature.empty() || message.signature.front() != 's') return std::nullopt;
  Reader r(message.body, message.bigEndian);
  // The body starts on an 8-byte boundary in the message, so alignment counted from the body's
  // start matches.
  std::string s = r.string();
  if (!r.ok()) return std::nullopt;
  return s;
}

}  // namespace dbus
