// The Daisy ANAF export stream on the wire: after the report command the server sends one
// block at a time and reads the confirmations instead of request frames until the stream is
// over (ended, fallen silent by a fault, given up, the client went away, or a request frame
// came instead of a confirmation).
#include "devsim/server.h"

namespace devsim {

using json = nlohmann::json;

void Server::startStream(const Plan &plan) {
    stream_ = plan.stream;
    if (device_.state().anaf.streamLeadingAnswer)
        stream_->setLeading(plan.answer);
    stream_->setTrailer(plan.answer);
    recorder_.event({{"ev", "stream_start"}, {"blocks", stream_->blocks().size()}});
    pumpStream();
}

void Server::feedStream() {
    // A request frame instead of a confirmation: the driver gave the export up.
    if (!rx_.empty() && rx_[0] == kStart) {
        endStream("request");
        return processBuffer();
    }
    recorder_.frame("rx", rx_, {{"ok", true}, {"kind", "stream"}});
    stream_->feed(rx_);
    rx_.clear();
    pumpStream();
}

void Server::pumpStream() {
    auto writes = stream_->takeWrites();
    // The stream's last state is readable before its last bytes reach the client.
    bool over = stream_->over();
    if (over)
        endStream("over");
    for (size_t i = 0; i < writes.size(); ++i) {
        // The two writes of a split block are apart, so the reader gets them in two reads.
        if (i > 0 && streamSplitPause_.count() > 0)
            clock_.sleepFor(streamSplitPause_);
        send(writes[i], "stream");
    }
}

void Server::endStream(const char *reason) {
    json state = stream_->state();
    state["reason"] = reason;
    stream_.reset();
    recorder_.event({{"ev", "stream_end"}, {"stream", state}});
    std::lock_guard lock(m_);
    lastStream_ = std::move(state);
}

} // namespace devsim
