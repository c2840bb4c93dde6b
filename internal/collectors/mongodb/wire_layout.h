// The layout of a whole server message, as far as lengths go. The client
// library takes the length fields inside a reply on trust: a document that
// claims more bytes than its message holds makes it read past its buffer
// and crash the process, and so does an OP_MSG with more sections than it
// keeps room for, or one whose first section is not the reply's document.
// This checks that every such field fits before the library sees the
// message; it reads no document's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvora::collectors::mongodb {

inline constexpr int32_t kReplyOpcode = 1;        // OP_REPLY
inline constexpr int32_t kCompressedOpcode = 2012;  // OP_COMPRESSED
inline constexpr int32_t kMsgOpcode = 2013;       // OP_MSG

// What in `message` (all `length` bytes of it, its 16-byte header included,
// length already checked to be at least that) does not fit: "a document of
// 4113 bytes announced at byte 21 of a 38-byte message, past its end".
// Empty when everything fits, and for opcodes other than OP_MSG and
// OP_REPLY, whose layout is not checked here.
[[nodiscard]] std::string LayoutFault(const uint8_t* message, size_t length);

}  // namespace zelvora::collectors::mongodb
