#include "platform/sys/Result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv::sys {
namespace {

struct Refusal {
    int code = 0;
    bool operator==(const Refusal&) const = default;
};

Result<int> parsed(const std::string& text) {
    if (text.empty()) return Failure("nothing to read");
    return std::stoi(text);
}

Result<std::unique_ptr<int>, Refusal> made(int code) {
    if (code != 0) return Failure(Refusal{code});
    return std::make_unique<int>(7);
}

// The value and the error have the same type: which one a result holds is said by how it was
// made, not by its type.
Result<std::string> echoed(bool fail) {
    if (fail) return Failure(std::string("echo refused"));
    return std::string("echo");
}

TEST(ResultTest, HoldsTheValueOrTheErrorOfTheTypeItNames) {
    auto good = parsed("42");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 42);
    EXPECT_EQ(good.error(), ""); // no error: the type's empty value

    auto bad = parsed("");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "nothing to read");

    auto owned = made(0);
    ASSERT_TRUE(owned.ok());
    std::unique_ptr<int> taken = std::move(owned).value(); // a value that can only move
    EXPECT_EQ(*taken, 7);
    EXPECT_EQ(made(0).error(), Refusal{});
    EXPECT_EQ(made(5).error(), Refusal{5});

    EXPECT_EQ(*echoed(false), "echo");
    EXPECT_FALSE(echoed(true));
    EXPECT_EQ(echoed(true).error(), "echo refused");
    EXPECT_EQ(Result<std::string>::failure("named").error(), "named");
}

// An operation with no value: success is a Result made by default, failure holds its error.
Result<void> removed(const std::string& name) {
    if (name.empty()) return Failure("nothing to remove");
    if (name == "busy") return Failure(std::string("busy: in use"));
    return {};
}

Result<void, Refusal> refused(int code) {
    if (code != 0) return Failure(Refusal{code});
    return Ok();
}

TEST(ResultTest, WithNoValueSaysSuccessOrHoldsTheError) {
    struct Case {
        std::string name;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"stale.sock", true, ""},
        {"", false, "nothing to remove"},
        {"busy", false, "busy: in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<void> r = removed(c.name);
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(static_cast<bool>(r), c.ok);
        EXPECT_EQ(r.error(), c.error); // the empty text when ok
    }

    EXPECT_TRUE(Result<void>());
    EXPECT_TRUE(Result<void>(Ok()));
    EXPECT_EQ(Result<void>::failure("named").error(), "named");
    EXPECT_FALSE(Result<void>::failure("")); // failed even when its text is empty

    EXPECT_TRUE(refused(0));
    EXPECT_EQ(refused(0).error(), Refusal{});
    ASSERT_FALSE(refused(3));
    EXPECT_EQ(refused(3).error(), Refusal{3});
}

} // namespace
} // namespace qv::sys
