// The compact JSON text of the statistics bodies.
#include "statistics/json_members.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <limits>

namespace {

Json::Value SampleObject() {
    Json::Value value(Json::objectValue);
    value["b"] = 1;
    value["Z"] = -2;
    value["a"] = "x";
    value["Memory_Total_Capacity"] = Json::Int64{8589934592};
    value["Memory"] = Json::Value(Json::arrayValue);
    value["Memory"].append(Json::UInt64{std::numeric_limits<std::uint64_t>::max()});
    value["g"]["x"].append("y");
    value["g"]["x"].append(Json::Value());
    value["g"]["x"].append(true);
    value["g"]["empty"] = Json::Value(Json::objectValue);
    value["r"] = 1.5;
    return value;
}

TEST(WriteJsonMembers, AnObjectLosesItsBracesAndKeepsJsonCppsOrder) {
    EXPECT_EQ(WriteJsonMembers(SampleObject()),
              "\"Memory\":[18446744073709551615],\"Memory_Total_Capacity\":8589934592,\"Z\":-2,"
              "\"a\":\"x\",\"b\":1,\"g\":{\"empty\":{},\"x\":[\"y\",null,true]},\"r\":1.5\n");
    EXPECT_EQ(WriteJsonMembers(Json::Value(Json::objectValue)), "\n");
}

TEST(WriteJsonMembers, OtherValuesAreWrittenWhole) {
    Json::Value array(Json::arrayValue);
    array.append(1);
    array.append(Json::Value(Json::objectValue));
    array[1]["a"] = 0;
    EXPECT_EQ(WriteJsonMembers(array), "[1,{\"a\":0}]\n");
    EXPECT_EQ(WriteJsonMembers(Json::Value(Json::arrayValue)), "[]\n");
    EXPECT_EQ(WriteJsonMembers(Json::Value()), "null\n");
    EXPECT_EQ(WriteJsonMembers(Json::Value("a")), "\"a\"\n");
}

TEST(WriteJsonMembers, AsciiTextIsWhatTheCompactWriterWrites) {
    Json::Value value = SampleObject();
    value["text"] = "quote\" backslash\\ tab\t slash/";
    const std::string members = WriteJsonMembers(value);
    EXPECT_EQ("{" + members.substr(0, members.size() - 1) + "}\n", Json::FastWriter().write(value));
}

TEST(WriteJsonMembers, EscapesControlsAndKeepsEveryOtherByte) {
    Json::Value value(Json::objectValue);
    // Code-page-936 and code-page-1252 bytes stay as they are.
    value["n\xC3\xA9"] = "\"\\\b\f\n\r\t\x01\x1F/\x7F\xD6\xD0\xE9";
    value["nul"] = std::string("a\0b", 3);
    // Names compare as unsigned bytes: "nul" before "n\xC3\xA9".
    EXPECT_EQ(WriteJsonMembers(value),
              "\"nul\":\"a\\u0000b\","
              "\"n\xC3\xA9\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\x7F\xD6\xD0\xE9\"\n");
}

}  // namespace
