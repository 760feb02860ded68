/*
 * Checks the chat message model and the setting enums. A new message takes its own id and a
 * creation time from ReferenceDate. Its JSON form round-trips exactly: extra keys are ignored,
 * while a missing field or an unknown role throws JsonDecodingError. Enum raw values match only
 * exact, case-sensitive text, and the labels and descriptions are French.
 */
#include "session/Models.h"

#include <gtest/gtest.h>

TEST(ChatMessage, NewMessagesGetFreshIdsAndTheCurrentTime) {
    const double before = ReferenceDate::now();
    ChatMessage a(ChatMessage::Role::User, QStringLiteral("Salut"));
    ChatMessage b(ChatMessage::Role::User, QStringLiteral("Salut"));
    // Equality includes the id, so two messages with the same role and content still differ.
    EXPECT_NE(a.id, b.id);
    EXPECT_FALSE(a == b);
    EXPECT_GE(a.createdAt, before);
    EXPECT_LE(a.createdAt, ReferenceDate::now());
}

TEST(ChatMessage, JsonRoundTripKeepsEveryField) {
    ChatMessage m(ChatMessage::Role::Assistant, QStringLiteral("Bonjour « toi »"));
    // Has more digits than a double holds, so the round trip must give back the same double after
    // dump and parse.
    m.createdAt = 123456789.123456789;
    const Json j = m.toJson();
    // Four keys, matching the id, role, content and createdAt fields that the decoding test below
    // supplies.
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["role"], "assistant");
    const QString id = json::qstr(j["id"]);
    // The id is written as uppercase UUID text, 36 characters with hyphens.
    EXPECT_EQ(id, id.toUpper());
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(ChatMessage::fromJson(json::parse(json::dump(j))), m);
}

TEST(ChatMessage, DecodingIsStrict) {
    const auto zero = ChatMessage::fromJson(json::parse(
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","role":"user","content":"x","createdAt":0,"extra":1})"));
    // A createdAt of 0 maps to 2001-01-01 00:00 UTC, so ReferenceDate counts seconds from that
    // moment; the "extra" key does not stop decoding.
    EXPECT_EQ(ReferenceDate::toDateTime(zero.createdAt), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    // Same object without createdAt: a missing field throws rather than defaulting.
    EXPECT_THROW(ChatMessage::fromJson(json::parse(
                     R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","role":"user","content":"x"})")),
                 JsonDecodingError);
    // "system" is not one of the accepted role strings.
    EXPECT_THROW(
        ChatMessage::fromJson(json::parse(
            R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","role":"system","content":"x","createdAt":1})")),
        JsonDecodingError);
}

TEST(SettingEnums, RawValuesAreExactAndCaseSensitive) {
    // "OpenAI" and "Realtime" fail only because of their case; an empty string matches no Mode.
    EXPECT_FALSE(fromRaw<Provider>(QStringLiteral("OpenAI")));
    EXPECT_FALSE(fromRaw<VoiceMode>(QStringLiteral("Realtime")));
    EXPECT_FALSE(fromRaw<Mode>(QString()));
    EXPECT_EQ(fromRaw<VoiceMode>(QStringLiteral("pushToTalk")), VoiceMode::PushToTalk);
    EXPECT_EQ(fromRaw<SummonFallbackShortcut>(QStringLiteral("commandJ")), SummonFallbackShortcut::CommandJ);
    // Every case survives rawValue followed by fromRaw.
    for (auto p : allCases<Provider>())
        EXPECT_EQ(fromRaw<Provider>(rawValue(p)), p);
    // allCases returns the cases in declaration order, which the comparison depends on.
    EXPECT_EQ(allCases<SummonBehavior>(),
              (QList<SummonBehavior>{SummonBehavior::LastUsed, SummonBehavior::Chat, SummonBehavior::Voice}));
}

TEST(SettingEnums, FrenchLabels) {
    // The CommandJ shortcut is labelled as Super+J.
    EXPECT_EQ(label(SummonFallbackShortcut::CommandJ), QStringLiteral("Super+J"));
    EXPECT_EQ(label(AudioOutput::Local), QStringLiteral("Voix système"));
    EXPECT_EQ(description(VoiceMode::PushToTalk),
              QStringLiteral("Appuie, parle, relâche. Transcription + réponse."));
    EXPECT_EQ(label(SummonBehavior::LastUsed), QStringLiteral("Dernier mode utilisé"));
}
