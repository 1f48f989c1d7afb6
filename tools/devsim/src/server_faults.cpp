// How the server carries out the faults that shape an answer on the wire.
#include "devsim/server.h"

namespace devsim {

using json = nlohmann::json;

namespace {

constexpr auto kSynInterval = std::chrono::milliseconds(60);

// Writes the checksum again after a change inside the frame, so only the intended check fails.
void resum(Bytes &frame) {
    if (frame.size() < 6)
        return;
    Bytes sum;
    appendNibbles(sum, byteSum(std::string_view(frame).substr(1, frame.size() - 6)));
    frame.replace(frame.size() - 5, 4, sum);
}

// Offsets of the fields in an answer frame of `family` with `n` data bytes.
size_t cmdOffset(Family family) { return family == Family::Datecs ? 6 : 3; }
size_t dataOffset(Family family) { return family == Family::Datecs ? 10 : 4; }
size_t dataSize(Family family, const Bytes &frame) {
    return frame.size() - (family == Family::Datecs ? 25 : 17);
}

} // namespace

Bytes corruptAnswer(Family family, const Bytes &frame, const std::string &how) {
    Bytes out = frame;
    bool datecs = family == Family::Datecs;
    if (how == "first_byte") {
        out.front() = 0x02;
    } else if (how == "last_byte") {
        out.back() = 0x02;
    } else if (how == "bcc") {
        out[out.size() - 2] = static_cast<char>(out[out.size() - 2] ^ 0x01);
    } else if (how == "short_len") {
        // Only the start and a length of 0x20: the reader gets no answer and sends again.
        Bytes header(1, kStart);
        if (datecs)
            appendNibbles(header, 0x20);
        else
            header += static_cast<char>(0x20);
        return header;
    } else if (how == "non_nibble") {
        out[datecs ? cmdOffset(family) : out.size() - 5] = 0x41;
        if (datecs)
            resum(out);
    } else if (how == "no_04") {
        out[dataOffset(family) + dataSize(family, frame)] = 0x06;
        resum(out);
    } else if (how == "cmd_zero") {
        if (datecs)
            out.replace(cmdOffset(family), 4, "0000");
        else
            out[cmdOffset(family)] = 0x00;
        resum(out);
    } else if (how == "data_byte") {
        auto answer = decodeAnswer(family, frame);
        if (!answer)
            return out;
        answer->data.insert(0, 1, datecs ? '\n' : '\x07');
        return encodeAnswer(family, *answer);
    } else if (how == "garbage") {
        out += "\xFF\x7F garbage";
    }
    return out;
}

void Server::performAnswerFault(const Plan &plan) {
    const Fault &f = *plan.fault;
    json tag = {{"fault", faultKindName(f.kind)}, {"cached", plan.cached}};
    switch (f.kind) {
    case FaultKind::Syn:
        synFor(f.ms);
        send(plan.answer, "answer", tag);
        return;
    case FaultKind::Delay:
        clock_.sleepFor(std::chrono::milliseconds(f.ms));
        send(plan.answer, "answer", tag);
        return;
    case FaultKind::Silence: // executed, the answer is lost
        return;
    case FaultKind::Drop: // after executing
        dropConnection(f.mode);
        return;
    case FaultKind::StaleSeq:
        send(plan.stale, "stale", tag);
        send(plan.answer, "answer", tag);
        return;
    case FaultKind::Truncate: {
        size_t cut = f.bytes > 0 && f.bytes < plan.answer.size() ? f.bytes : plan.answer.size() / 2;
        send(std::string_view(plan.answer).substr(0, cut), "partial", tag);
        if (f.completeAfterMs < 0)
            return;
        clock_.sleepFor(std::chrono::milliseconds(f.completeAfterMs));
        send(std::string_view(plan.answer).substr(cut), "rest", tag);
        return;
    }
    case FaultKind::Corrupt:
        tag["how"] = f.how;
        send(corruptAnswer(family_, plan.answer, f.how), "corrupt", tag);
        return;
    default: // refusals carry their own answer
        send(plan.answer, "answer", tag);
        return;
    }
}

// The SYNs keep their 60 ms schedule from the start: a late wake-up sends the next one at once
// instead of pushing every later one back.
void Server::synFor(int ms) {
    const auto start = clock_.now();
    const auto end = start + std::chrono::milliseconds(ms);
    for (int k = 0; !stopping_ && transport_->connected(); ++k) {
        auto due = start + k * kSynInterval;
        if (due >= end)
            break;
        clock_.sleepUntil(due);
        send(Bytes(1, kSyn), "syn");
    }
    if (clock_.now() < end)
        clock_.sleepUntil(end);
}

// A device that hangs: SYN every 60 ms until the client sends something else or goes away.
void Server::synForever() {
    while (!stopping_ && transport_->connected()) {
        send(Bytes(1, kSyn), "syn");
        auto event = transport_->poll(kSynInterval);
        if (event.kind == Transport::Event::None)
            continue;
        if (event.kind == Transport::Event::Data) {
            pacer_.received(event.data.size());
            rx_ += event.data;
            return; // the caller's loop reads the new frame
        }
        onEvent(event);
        return;
    }
}

} // namespace devsim
