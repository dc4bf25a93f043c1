// ReceiverTest: a TestReceiver listening on a free loopback port and one RawSender connected to
// it. Helpers build query records and read query answers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "linktag/record/guid_action.h"
#include "tests/linktag/receiver/raw_sender.h"
#include "tests/linktag/receiver/test_receiver.h"

namespace mesharo::test {

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = rx_.Start();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(tx_.Connect(port_));
  }

  // Opens an exchange and clears the log, so tests see only what follows.
  void Open(std::uint32_t mode, CLinkTag::CollapseMode collapse = CLinkTag::COLLAPSE_NONE) {
    const CLinkTag answer = tx_.Begin(mode, collapse);
    ASSERT_NE(answer.GetSynchroMode() & 0xFFFFu, 0u) << "begin refused";
    rx_.ClearLog();
  }

  // The query-result field of an answer to `code`.
  std::uint32_t QueryResult(std::uint32_t code, std::uint32_t answerCode,
                            const CLinkTag& request = CLinkTag()) {
    CLinkTag answer;
    EXPECT_TRUE(tx_.Request(code, request, answerCode, answer));
    return answer.GetQueryResult();
  }

  static CLinkTag ActionsQuery(const std::vector<CLinkTag>& records) {
    CGuidActionArrayBase actions;
    for (const CLinkTag& r : records) actions.Add(CGuidActionBase(r));
    CLinkTag request;
    request.SetDataType(CLinkTag::DATA_QUERY_GUIDS);
    request.SetQueryGuids(actions);
    return request;
  }

  // Position of the first call equal to `call` in the log, -1 when absent.
  long IndexOf(const std::string& call) const {
    auto it = std::find(rx_.calls.begin(), rx_.calls.end(), call);
    return it == rx_.calls.end() ? -1 : static_cast<long>(it - rx_.calls.begin());
  }
  bool Called(const std::string& call) const { return IndexOf(call) >= 0; }

  TestReceiver rx_;
  RawSender tx_;
  std::uint16_t port_ = 0;
};

inline std::vector<std::uint64_t> Sorted(CXArray<std::uint64_t> guids) {
  std::vector<std::uint64_t> v(guids.GetData(), guids.GetData() + guids.GetSize());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace mesharo::test
