// Scripted misbehaviour of the ANAF file transfer (Datecs command 128) and of the Daisy export
// stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "morvane/core/result.h"

namespace devsim::store {

enum class AnafFaultKind {
    AccessDenied,  // 128 commands refused with -101014
    WrongSize,     // a transfer declares another size than it sends
    EmptyChunks,   // empty chunk answers in a row before a chunk
    InvalidBase64, // a chunk with a character outside the Base64 alphabet
    UnsafeName,    // the list gives a file an unsafe "saveas" name
    FailTimes,     // reads of a file that fail before one succeeds
    StopStream,    // the Daisy stream falls silent before its end block
    SplitEscape,   // a Daisy block written in two writes, the first ending inside a 0x7D pair
};

struct AnafFault {
    AnafFaultKind kind = AnafFaultKind::AccessDenied;
    // Which transfer: "list", "period", "Z<n>" (the file of Z report n) or "*" (any).
    std::string target = "*";
    // Occurrences left: 128 commands for AccessDenied, transfers of the target for the file
    // faults, exports for the stream faults; -1 for ever.
    int times = 1;
    // AccessDenied: 128 commands that pass first.
    int skip = 0;
    // EmptyChunks, InvalidBase64: the chunk (from 0) that is affected.
    int chunk = 0;
    // EmptyChunks: empty answers in a row.
    int count = 5;
    // WrongSize: declared minus true size, or a declared text sent instead (such as "12a").
    int64_t delta = 1;
    std::string declared;
    // UnsafeName: the name the list gives.
    std::string saveAs = "../Perioada_raportare.p7b";
    // FailTimes: "refuse" (a chunk in the middle refused with `code`) or "corrupt" (the bytes
    // sent hold no XML).
    std::string mode = "refuse";
    std::string code = "-100001";
    // StopStream: blocks sent (and confirmed) before the silence. SplitEscape: the first block
    // (from 0) that is considered; the split goes into the first one that has an escape pair.
    int block = 0;
};

// {"kind": "access_denied" | "wrong_size" | "empty_chunks" | "invalid_base64" | "unsafe_name" |
//  "file_fails" | "stream_stop" | "split_escape", and the fields above by their names}.
morvane::Result<AnafFault> ParseAnafFault(const nlohmann::json &j);
nlohmann::json AnafFaultJson(const AnafFault &fault);
std::string_view AnafFaultKindName(AnafFaultKind kind);
// True for the kind names above.
bool IsAnafFaultKind(std::string_view name);

// Whether a fault aimed at `target` applies to the transfer `name` ("list", "period", "Z12").
bool faultTargets(const AnafFault &fault, std::string_view name);
// Uses up one occurrence when any are left; true when the fault applies this time.
bool takeOccurrence(AnafFault &fault);

} // namespace devsim::store
