/*
 * Packs commands into small fixed entries plus one shared text that holds all their data end to
 * end. Adding a command appends its bytes and notes their offset and length; reading one rebuilds
 * a full command as a copy, so changing that copy leaves the list as it was.
 */
#include "morvane/receipt/command_list.h"

namespace morvane::receipt {

void CommandList::push_back(const device::Command &c) {
    Entry e;
    e.cmdID = c.cmdID;
    e.seq = c.seq;
    // The flags keep missing data apart from empty data, and a missing id apart from an id of 0.
    e.flags =
        uint8_t((c.data ? kHasData : 0) | (c.isInternal ? kInternal : 0) | (c.id ? kHasId : 0));
    e.id = c.id ? static_cast<uint8_t>(*c.id) : 0;
    e.offset = static_cast<uint32_t>(data_.size());
    if (c.data) {
        e.length = static_cast<uint32_t>(c.data->size());
        data_.append(*c.data);
    }
    entries_.push_back(e);
}

device::Command CommandList::operator[](size_t i) const {
    const Entry &e = entries_[i];
    device::Command c;
    c.seq = e.seq;
    c.cmdID = e.cmdID;
    if (e.flags & kHasData)
        c.data = data_.substr(e.offset, e.length);
    c.isInternal = (e.flags & kInternal) != 0;
    if (e.flags & kHasId)
        c.id = static_cast<device::CommandId>(e.id);
    return c;
}

void CommandList::AddPluToSaleParams(size_t i, std::string_view plu) {
    device::Command c = (*this)[i];
    c.AddPluToSaleParams(plu);
    if (!c.data)
        return;
    // The new data goes to the end; the old bytes stay unused.
    Entry &e = entries_[i];
    // Offset and length must be set before the append, while data_ still ends where the new bytes
    // start.
    e.offset = static_cast<uint32_t>(data_.size());
    e.length = static_cast<uint32_t>(c.data->size());
    data_.append(*c.data);
}

std::vector<device::Command> CommandList::unpacked() const {
    std::vector<device::Command> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        out.push_back((*this)[i]);
    return out;
}

} // namespace morvane::receipt
