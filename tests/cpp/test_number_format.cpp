/*
 * Checks two double-to-text formatters and a total order on doubles. Message formatting writes
 * plain positional digits only: NaN of either sign becomes "NaN" and infinities become "inf".
 * Document formatting keeps ".0" on whole numbers and, in these cases, uses exponent form from
 * 1e16 upward and below 1e-5. Each formatted finite value must parse back to the same double. The
 * total-order tests place negative NaN below everything and -0.0 below 0.0, and require the key
 * mapping to restore exact bit patterns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/number_format.h"
#include "data/total_order.h"

namespace kestrune {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumberFormat, MessageFloats) {
    const std::pair<double, const char*> cases[] = {
        {2.0, "2"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {kNaN, "NaN"},
        {-kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {123456789012345680000.0, "123456789012345680000"},
        {0.30000000000000004, "0.30000000000000004"},
        {1234.5678, "1234.5678"},
    };
    for (const auto& [value, expected] : cases) {
        const std::string text = format_message_float(value);
        EXPECT_EQ(text, expected) << value;
        // Even 1e21 and 1.5e300 must stay in positional form, so any 'e' in the text fails.
        EXPECT_EQ(text.find('e'), std::string::npos) << text;
        if (std::isfinite(value)) {
            // NaN never compares equal to itself, so only finite values are parsed back and
            // compared.
            EXPECT_EQ(std::stod(text), value) << text;
        }
    }
    EXPECT_EQ(format_message_float(1e21).size(), 22u);
    EXPECT_EQ(format_message_float(1.5e300), "15" + std::string(299, '0'));
    // 5e-324 is the smallest subnormal; its shortest round-tripping form is a single 5 in the
    // 324th decimal place, which leaves 323 zeros after the point.
    EXPECT_EQ(format_message_float(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(NumberFormat, DocumentFloats) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.25, "0.25"},
        {1e-7, "1e-7"},
        {1e21, "1e21"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5e300, "1.5e300"},
        {-123.0, "-123.0"},
        {2.5e-10, "2.5e-10"},
    };
    for (const auto& [value, expected] : cases) {
        const std::string text = format_document_float(value);
        EXPECT_EQ(text, expected) << value;
        // Every case here is finite, so each text must parse back exactly, exponent forms
        // included.
        EXPECT_EQ(std::stod(text), value);
    }
}

TEST(TotalOrder, OrdersSpecialValues) {
    // Ascending in the total order.
    const double ordered[] = {-kNaN, -kInf, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, kInf, kNaN};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(total_order_less(ordered[i], ordered[i + 1])) << i;
        EXPECT_FALSE(total_order_less(ordered[i + 1], ordered[i])) << i;
    }
    EXPECT_FALSE(total_order_equal(-0.0, 0.0));
    EXPECT_TRUE(total_order_equal(kNaN, kNaN));
    for (double v : ordered) {
        // Comparing bit patterns rather than values makes NaN sign and -0.0 count: value equality
        // would accept -0.0 for 0.0 and reject every NaN.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(from_total_order_key(total_order_key(v))), std::bit_cast<std::uint64_t>(v));
    }
}

}  // namespace
}  // namespace kestrune
