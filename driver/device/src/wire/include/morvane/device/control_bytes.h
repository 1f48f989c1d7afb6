// The control bytes of the frames both families use, and the range of their SEQ byte.
#pragma once

namespace morvane::device {

inline constexpr char kFrameStart = 0x01;
inline constexpr char kFrameEnd = 0x03;
inline constexpr char kStatusSeparator = 0x04;
inline constexpr char kDataEnd = 0x05;
// A single byte instead of an answer: send the same frame again, or the device is still
// working.
inline constexpr char kNak = 0x15;
inline constexpr char kSyn = 0x16;
// SEQ bytes run from 0x20 to 0xFE.
inline constexpr int kSequenceModulus = 223;
inline constexpr int kSequenceOffset = 0x20;

} // namespace morvane::device
