// The device commands of a receipt between its open and its close, packed one after another: a
// receipt of many thousands of sales costs about the text of its commands, not a record and an
// allocation for each. A command comes out whole again when it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/device/command.h"

namespace morvane::receipt {

class CommandList {
public:
    void push_back(const device::Command &command);
    void reserve(size_t commands) { entries_.reserve(commands); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    device::Command operator[](size_t i) const;
    // Replaces the first "{{PLU}}" in the data of command `i` with `plu`.
    void AddPluToSaleParams(size_t i, std::string_view plu);
    // Every command, unpacked.
    std::vector<device::Command> unpacked() const;

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = device::Command;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = device::Command;
        const_iterator(const CommandList *list, size_t at) : list_(list), at_(at) {}
        device::Command operator*() const { return (*list_)[at_]; }
        const_iterator &operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const const_iterator &o) const { return at_ == o.at_; }
        bool operator!=(const const_iterator &o) const { return at_ != o.at_; }

    private:
        const CommandList *list_;
        size_t at_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }

private:
    struct Entry {
        uint32_t offset = 0;
        uint32_t length = 0;
        device::DeviceCommand cmdID = 0;
        uint8_t seq = 0;
        uint8_t flags = 0;
        uint8_t id = 0;
    };
    static constexpr uint8_t kHasData = 1, kInternal = 2, kHasId = 4;

    std::vector<Entry> entries_;
    std::string data_;
};

} // namespace morvane::receipt
