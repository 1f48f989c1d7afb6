// A fiscal memory of Z reports across two months and its ANAF files.
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devsim/store/anaf_files.h"
#include "devsim/store/encoding.h"
#include "store_test_support.h"

namespace devsim::store::testing {

// The static local is built once, on the first call, and later calls in the same test program get
// that same signer.
inline std::shared_ptr<AnafSigner> sharedSigner() {
    static std::shared_ptr<AnafSigner> signer = [] {
        auto s = AnafSigner::create("DT000001");
        EXPECT_TRUE(s.ok());
        return s.value();
    }();
    return signer;
}

class AnafFixture : public ::testing::Test {
protected:
    // Two Z reports close in February and two in March, so a selection by days can cut at the end
    // of a month. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        auto st = memory.load(nlohmann::json::array({
            {{"z", 7}, {"time", "27-02-25 23:10:00"}, {"receipts", 3}, {"totals", {100.5, 9}}},
            {{"z", 8}, {"time", "28-02-25 23:10:00"}, {"receipts", 2}, {"totals", {1, 2}}},
            {{"z", 9}, {"time", "01-03-25 23:10:00"}, {"receipts", 1}, {"totals", {3}}},
            {{"z", 10}, {"time", "02-03-25 23:10:00"}, {"receipts", 4}, {"totals", {4}}},
        }));
        ASSERT_TRUE(st.ok());
    }

    // The list of the current selection, then every file in it, as the driver reads them.
    struct Listed {
        std::string target;
        std::string deviceName;
        std::string saveAs;
        std::string bytes;
    };
    // Reads the list first, then selects and reads back each file element in it. A list that
    // cannot be decoded or parsed gives an empty result, and target is left empty.
    std::vector<Listed> readAll() {
        std::vector<Listed> out;
        auto list = read128(files);
        EXPECT_EQ(list.endCode, "-100003");
        auto xml = base64Decode(list.base64);
        EXPECT_TRUE(xml);
        if (!xml)
            return out;
        // The second described field is the size of the decoded bytes, not of the base64 text.
        EXPECT_EQ(std::to_string(xml->size()), list.described.at(1));
        auto elements = parseXml(*xml);
        EXPECT_TRUE(elements);
        if (!elements)
            return out;
        for (const auto &e : *elements) {
            if (e.name != "file")
                continue;
            Listed l{"", e.attributes.at("name"), e.attributes.at("saveas"), ""};
            // Option 0 with a name selects that file, so the read128 below delivers it and not the
            // list.
            EXPECT_TRUE(files.command128("0\t" + l.deviceName + "\t").ok());
            auto t = read128(files);
            EXPECT_EQ(t.endCode, "-100003");
            EXPECT_EQ(t.described.at(0), l.deviceName);
            auto bytes = base64Decode(t.base64);
            EXPECT_TRUE(bytes);
            l.bytes = bytes.value_or("");
            EXPECT_EQ(std::to_string(l.bytes.size()), t.described.at(1));
            out.push_back(std::move(l));
        }
        return out;
    }

    // Declared before files, which is constructed from it; members are built in declaration order.
    FiscalMemory memory;
    AnafFiles files{memory, sharedSigner()};
};

} // namespace devsim::store::testing
