#include "actions/webhook.hpp"
#include "actions/webhook_secrets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock/format_ts.hpp"
#include "support/block_on.hpp"
#include "support/http_server.hpp"
#include "support/manual_clock.hpp"

namespace tarvelin {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;

AlertSettings alert(AlertChannel channel, std::string url, std::string body_template = "") {
    return AlertSettings{false, channel, std::move(url), std::move(body_template)};
}

// The alert's time is the clock's, pinned here at a known instant.
class Webhook : public ::testing::Test {
protected:
    HttpServer server;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    const std::string start_text = format_ts(testing::ManualClock::kStart);
};

TEST_F(Webhook, RobotsGetOneTextMessageAndTheirAnswerIsQuoted) {
    server.answer({200, R"({"errcode":0,"errmsg":"ok"})", {}});
    for (auto channel : {AlertChannel::Wecom, AlertChannel::Dingtalk}) {
        auto result = send_alert_now(*clock, alert(channel, server.url("/send?key=K"), "{title} ignored"),
                                     "[Tarvelin] 任务失败", "任务「备份」执行失败\n\"引号\"");
        EXPECT_EQ(result, (AlertResult{R"(告警送达（200）：{"errcode":0,"errmsg":"ok"})", true}));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/send?key=K");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.body,
                  R"({"msgtype":"text","text":{"content":"[Tarvelin] 任务失败 任务「备份」执行失败\n\"引号\""}})");
    }
}

TEST_F(Webhook, ACustomChannelWithoutTemplateSendsTheDefaultBody) {
    send_alert_now(*clock, alert(AlertChannel::Custom, server.url(), " \n\u3000"), "T", "C");
    const auto body = server.requests().at(0).body;
    const auto value = nlohmann::ordered_json::parse(body);
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "product", "time", "title"}));
    EXPECT_EQ(value["content"], "C");
    EXPECT_EQ(value["product"], "Tarvelin");
    EXPECT_EQ(value["title"], "T");
    EXPECT_EQ(body, R"({"content":"C","product":"Tarvelin","time":")" + start_text + R"(","title":"T"})");
}

TEST_F(Webhook, TemplatesAreFilledInOrderAndEscapedOnlyInsideJson) {
    server.answer({200, "ignored body", {}});
    auto result = send_alert_now(
        *clock, alert(AlertChannel::Custom, server.url(), R"(a={title}&b={title}&c={content}&p={product})"),
        "say \"hi\" {time}", "{title} {product}");
    EXPECT_EQ(result, (AlertResult{"告警送达（200）", true}));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The title's own {time} is filled by the later step; the content's {title} arrives too late.
    EXPECT_EQ(request.body, R"(a=say "hi" )" + start_text + R"(&b=say "hi" )" + start_text +
                                R"(&c={title} Tarvelin&p=Tarvelin)");

    // JSON once its placeholders are empty: the values go in as JSON string content, in the same order.
    send_alert_now(*clock, alert(AlertChannel::Custom, server.url(), R"({"a":"{title}","c":"{content}"})"),
                   "say \"hi\" {time}", "{title}\\");
    EXPECT_EQ(server.requests().at(1).body,
              R"({"a":"say \"hi\" )" + start_text + R"(","c":"{title}\\"})");

    clock->advance(std::chrono::seconds(3661));
    send_alert_now(*clock, alert(AlertChannel::Custom, server.url(), "at {time}"), "T", "C");
    EXPECT_EQ(server.requests().at(2).body, "at " + format_ts(testing::ManualClock::kStart + 3661));

    send_alert_now(*clock, alert(AlertChannel::Custom, server.url(), "plain text, no placeholder"), "T", "C");
    EXPECT_EQ(server.requests().at(3).body, "plain text, no placeholder");
}

// The template the page suggests, behind an endpoint that refuses what is not JSON: a real
// failure alert, on many lines with quotes, arrives whole.
TEST_F(Webhook, AMultiLineAlertThroughAJsonTemplateStaysJson) {
    server.answer_with([](const testing::HttpRequest& request) {
        return nlohmann::json::accept(request.body) ? HttpReply{200, "{}", {}} : HttpReply{400, "bad json", {}};
    });
    const std::string content = "任务执行失败\n任务：备份 \"D:\\data\"\n重试：2 次\n详情：exit\t1\r\n触发：每天 08:00";
    const auto result =
        send_alert_now(*clock,
                       alert(AlertChannel::Custom, server.url(),
                             R"({"msgtype":"text","text":{"content":"{title} {content}"}})"),
                       "[Tarvelin] 任务失败", content);
    EXPECT_EQ(result, (AlertResult{"告警送达（200）", true}));
    const auto sent = nlohmann::json::parse(server.requests().at(0).body);
    EXPECT_EQ(sent["msgtype"], "text");
    EXPECT_EQ(sent["text"]["content"], "[Tarvelin] 任务失败 " + content);
}

TEST_F(Webhook, TheAnswerDecidesAndIsCutTo200Characters) {
    std::string long_body;
    for (int i = 0; i < 300; ++i) long_body += "错";
    std::string first_200;
    for (int i = 0; i < 200; ++i) first_200 += "错";
    struct Case {
        AlertChannel channel;
        HttpReply reply;
        AlertResult result;
    } cases[] = {
        {AlertChannel::Wecom, {204, "", {}}, {"告警送达（204）：", true}},
        {AlertChannel::Wecom, {500, long_body, {}}, {"告警响应 500：" + first_200, false}},
        {AlertChannel::Custom, {404, "\xFFno", {}}, {"告警响应 404：\xEF\xBF\xBDno", false}},
        {AlertChannel::Custom, {301, "", {{"Location", "http://127.0.0.1:1/"}}}, {"告警响应 301：", false}},
        // A robot that refuses the message still answers 200.
        {AlertChannel::Wecom, {200, R"({"errcode":93000,"errmsg":"invalid webhook url"})", {}},
         {R"(告警响应 200：{"errcode":93000,"errmsg":"invalid webhook url"})", false}},
        {AlertChannel::Dingtalk, {200, R"({"errcode":310000,"errmsg":"keywords not in content"})", {}},
         {R"(告警响应 200：{"errcode":310000,"errmsg":"keywords not in content"})", false}},
        {AlertChannel::Custom, {200, R"({"errcode":1})", {}}, {R"(告警送达（200）：{"errcode":1})", true}},
        {AlertChannel::Wecom, {200, std::string(5 << 20, 'x'), {}}, {"告警送达（200）：" + std::string(200, 'x'), true}},
    };
    for (const auto& c : cases) {
        server.answer(c.reply);
        EXPECT_EQ(send_alert_now(*clock, alert(c.channel, server.url()), "t", "c"), c.result) << c.reply.status;
    }
}

TEST_F(Webhook, AddressFaultsAreReportedWithoutARequest) {
    struct Case {
        std::string url, result;
    } cases[] = {
        {" \t\u3000", "告警 URL 未配置"},
        {"", "告警 URL 未配置"},
        {"example.com/send?key=SECRET", "告警发送失败：Bad scheme"},
        {"127.0.0.1:1/send?key=SECRET", "告警发送失败：Unsupported URL scheme"},
        {"ftp://127.0.0.1:1/send?key=SECRET", "告警发送失败：Unsupported protocol"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send_alert_now(*clock, alert(AlertChannel::Wecom, c.url), "t", "c").text, c.result);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Webhook, BlanksAroundTheAddressPassAndTheRequestIsSent) {
    EXPECT_TRUE(send_alert_now(*clock, alert(AlertChannel::Wecom, "  " + server.url("/x") + " \n"), "t", "c").ok);
    EXPECT_EQ(server.requests().at(0).target, "/x");
}

TEST_F(Webhook, TheRobotsKeyNeverReachesTheResultText) {
    // A server that echoes what it was sent, and a closed port.
    server.answer_with([&](const testing::HttpRequest& request) {
        return HttpReply{500, "bad url " + server.url(request.target) + " key " + request.target.substr(6), {}};
    });
    auto echoed = send_alert_now(*clock, alert(AlertChannel::Wecom, server.url("/send?key=SECRET-KEY-123")), "t", "c");
    EXPECT_EQ(echoed.text.find("SECRET"), std::string::npos) << echoed.text;

    int closed_port;
    {
        HttpServer gone;
        closed_port = gone.port();
    }
    auto refused = send_alert_now(*clock,
        alert(AlertChannel::Wecom, "http://127.0.0.1:" + std::to_string(closed_port) + "/send?key=SECRET"), "t", "c");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("告警发送失败：")) << refused.text;
    EXPECT_EQ(refused.text.find("SECRET"), std::string::npos) << refused.text;
    EXPECT_EQ(refused.text.find("127.0.0.1"), std::string::npos) << refused.text;
}

TEST_F(Webhook, AnEchoedAddressShowsNeitherItsSecretsNorLosesOtherText) {
    // The server quotes the key decoded and JSON-escaped, and its own "v=2" beside it.
    server.answer_with([&](const testing::HttpRequest&) {
        return HttpReply{400, R"({"errmsg":"bad key ab+cd\/ef-0123456789 (v=2), token Tok0123456789, see \/docs"})", {}};
    });
    auto echoed = send_alert_now(
        *clock, alert(AlertChannel::Custom, server.url("/hook/Tok0123456789/send?access_token=ab%2Bcd%2Fef-0123456789&v=2")),
        "t", "c");
    EXPECT_EQ(echoed.text, R"(告警响应 400：{"errmsg":"bad key *** (v=2), token ***, see \/docs"})");
}

TEST_F(Webhook, AnEchoedAuthorizationHeaderShowsNoCredentials) {
    server.answer_with([&](const testing::HttpRequest& request) {
        return HttpReply{401, R"({"got":")" + request.header("Authorization") + R"("})", {}};
    });
    std::string url = server.url("/hook");
    url.insert(url.find("://") + 3, "alice:p%40ss%2Fw%3Frd@");
    auto echoed = send_alert_now(*clock, alert(AlertChannel::Custom, url), "t", "c");
    EXPECT_EQ(echoed.text, R"(告警响应 401：{"got":"Basic ***"})") << "base64 of alice:p@ss/w?rd is YWxpY2U6cEBzcy93P3Jk";
}

TEST(WebhookSecrets, EveryFormOfASecretIsHiddenAndNothingElse) {
    const struct {
        std::string url, text, shown;
    } cases[] = {
        // A short, common query is no secret: the reply keeps its own "v=2".
        {"https://h/send?v=2", "api v=2 ok", "api v=2 ok"},
        {"https://h/send?v=2", "https://h/send?v=2 failed", "*** failed"},
        {"https://qyapi.example/cgi-bin/webhook/send?key=693a91f6-7aaa-4bc4-97a0-0ec2afa5aaa1",
         "invalid webhook url, key: 693a91f6-7aaa-4bc4-97a0-0ec2afa5aaa1, hint: webhook send",
         "invalid webhook url, key: ***, hint: webhook send"},
        // Path tokens, raw and JSON-escaped; the words of the path stay.
        {"https://hooks.example/services/T0ABCDEF1/B0ABCDEF2/abcdefghijklmnopqrstuvwx",
         R"({"error":"no team T0ABCDEF1","path":"\/services\/T0ABCDEF1\/B0ABCDEF2\/abcdefghijklmnopqrstuvwx"})",
         R"({"error":"no team ***","path":"\/services\/***\/***\/***"})"},
        // URL-decoded (in a query '+' is a blank too), and JSON-escaped in either hexadecimal case.
        {"https://h/x?access_token=abc%2Fdef+0123456789", R"(got abc/def 0123456789; abc\/def 0123456789)",
         "got ***; ***"},
        {"https://h/x?secret=%E5%AF%86%E9%92%A5%E5%AF%86%E9%92%A5",
         R"(s=\u5bc6\u94a5\u5bc6\u94a5 S=\u5BC6\u94A5\u5BC6\u94A5 raw=密钥密钥 enc=%E5%AF%86%E9%92%A5%E5%AF%86%E9%92%A5)",
         "s=*** S=*** raw=*** enc=***"},
        // A named key needs only four characters; an unnamed short value is none.
        {"https://h/x?sign=abcd&lang=zh_CN", "sign abcd lang zh_CN", "sign *** lang zh_CN"},
        {"https://user:pa55word@h/x", "login user failed with pa55word", "login *** failed with ***"},
        // The Authorization header's base64 form, plain and JSON-escaped ('/' as "\/").
        {"https://user:pa55word@h/x", "Authorization: Basic dXNlcjpwYTU1d29yZA==", "Authorization: Basic ***"},
        {"https://ab:c%3F%3F@h/x", R"(Basic YWI6Yz8\/ and YWI6Yz8/)", "Basic *** and ***"},
    };
    for (const auto& c : cases) EXPECT_EQ(hide_address_secrets(c.text, c.url), c.shown) << c.url;
}

TEST_F(Webhook, AServerThatNeverAnswersRunsOutOfTime) {
    server.answer({200, "", {}, true});
    auto result = send_alert_now(*clock, alert(AlertChannel::Wecom, server.url()), "t", "c", 300ms);
    EXPECT_EQ(result, (AlertResult{"告警发送失败：Timeout was reached", false}));
}

TEST_F(Webhook, TheTestAlertSendsTheFixedMessageWhateverTheSwitch) {
    Runtime rt(2, 2);
    auto settings = alert(AlertChannel::Dingtalk, server.url());
    settings.enabled = false;
    server.answer({200, "fine", {}});
    auto sent = testing::block_on(rt, alert_test(rt.blocking(), clock, settings));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, "告警送达（200）：fine");
    EXPECT_EQ(server.requests().at(0).body,
              R"({"msgtype":"text","text":{"content":"[Tarvelin] 测试 这是一条测试告警消息（砚铃 Tarvelin）"}})");

    server.answer({502, "down", {}});
    auto refused = testing::block_on(rt, alert_test(rt.blocking(), clock, settings));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "告警响应 502：down");
}

}  // namespace
}  // namespace tarvelin
