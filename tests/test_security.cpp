// Connecting to secured servers: one table of server configurations x client settings x result,
// against real servers with the CA, certificates, NKey and operator JWTs of data/security; no
// secret in any output.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <tuple>

#include "internal/urls.h"
#include "support/harness.h"

using namespace vek_nats;

const std::string PASSWORD = "pa:ss@w/rd%1", PASSWORD_URL = "pa%3Ass%40w%2Frd%251",
                  TOKEN = "t0k3n-s3cr3t";

TEST(Urls, MaskingAndDecodingTable) {
    const std::string cases[][3] = {
        // in, masked, decoded (empty when unchanged)
        {"nats://alice:pw@h:4222", "nats://alice:***@h:4222", "nats://alice:pw@h:4222"},
        {"nats://tok@h", "nats://***@h", "nats://tok@h"},
        {"alice:p%40w@h", "alice:***@h", "alice:p@w@h"},
        {"tls://a:p@ss@h:1, h2:4222 ,nats://t@h3", "tls://a:***@h:1, h2:4222 ,nats://***@h3", ""},
        {"nats://a:" + PASSWORD_URL + "@h", "nats://a:***@h", "nats://a:" + PASSWORD + "@h"},
        {"nats://a:100%@h/%41", "nats://a:***@h/%41", "nats://a:100%@h/%41"},
        {"nats://a:%4@h", "nats://a:***@h", "nats://a:%4@h"},
        {"u:pw@h, nats://h2,@h3,(null),", "u:***@h, nats://h2,@h3,(null),", ""},
    };
    EXPECT_EQ(detail::split_url_list(" a ,, b,\t, "), (std::vector<std::string>{"a", "b"}));
    for (const auto& [in, masked, decoded] : cases) {
        EXPECT_EQ(detail::mask_url_secrets(in), masked) << in;
        EXPECT_EQ(detail::decode_url_userinfo(in), decoded.empty() ? in : decoded) << in;
    }
}

TEST(SecuredConnect, ServerConfigurationsTimesClientSettings) {
    const std::string dir = VEK_SECURITY_DATA "/", ca = dir + "ca.pem";
    const std::string nkey = vek_test::read_file(dir + "user.nk");
    using vek_test::Strings;
    const Strings none{"(no server)"}, plain{},
        tls{"--tls", "--tlscert", dir + "server.pem", "--tlskey", dir + "server.key"},
        mtls{"--tlsverify", "--tlscert", dir + "server.pem", "--tlskey", dir + "server.key",
             "--tlscacert", ca},
        user{"--user", "alice", "--pass", PASSWORD}, token{"--auth", TOKEN},
        nk{"-c", dir + "nkey.conf"}, op{"-c", dir + "operator.conf"};
    using P = NATSSvcParam;
    using Set = std::function<void(P&)>;
    const Set nothing = [](P&) {};
    const Set with_ca = [&](P& p) { p.tls_ca_file = ca; };
    const auto files = [&](std::string cert, std::string key) -> Set {  // with the CA
        return [=](P& p) { p.tls_ca_file = ca, p.tls_cert_file = cert, p.tls_key_file = key; };
    };
    const std::string dead = "nats://127.0.0.1:" + std::to_string(vek_test::free_port());
    // Server, URLs ("{}" is 127.0.0.1:port, "(null)" a null list), settings, status, a failure's
    // error record.
    const std::tuple<const Strings&, std::string, Set, svc_status, std::string> cases[] = {
        {tls, "nats://{}", with_ca, STATUS_OK, ""},
        {tls, "nats://{}", nothing, STATUS_CONNECT, "unable to get local issuer certificate"},
        {tls, "tls://{}", [&](P& p) { with_ca(p), p.tls_hostname = "localhost"; }, STATUS_OK, ""},
        {tls, "nats://{}", [&](P& p) { with_ca(p), p.tls_hostname = "wrong.example"; },
         STATUS_CONNECT, "hostname mismatch"},
        {mtls, "nats://{}", files(dir + "client.pem", dir + "client.key"), STATUS_OK, ""},
        {mtls, "nats://{}", with_ca, STATUS_CONNECT, "natsConnection_ConnectTo() urls=nats://"},
        {plain, "nats://{}, tls://{}", nothing, STATUS_CONNECT, "Secure Connection not available"},
        {plain, "nats://{}", [](P& p) { p.tls = true; }, STATUS_CONNECT,
         "Secure Connection not available"},
        {plain, "{}", nothing, STATUS_OK, ""},
        {plain, dead + " , nats://{}", nothing, STATUS_OK, ""},
        {plain, "NATS://{}", [&](P& p) { p.tls_ca_file = dir + "missing.pem"; }, STATUS_OPTIONS_TLS,
         "natsOptions_LoadCATrustedCertificates() tls_ca_file="},
        {plain, "nats://{}", files(dir + "client.pem", dir + "server.key"), STATUS_OPTIONS_TLS,
         "key values mismatch"},  // libnats' own text
        {plain, "nats://{}, http://{}", nothing, STATUS_OPTIONS_URL,
         "(16 - Invalid Argument) natsOptions_SetURL() scheme refused: http://"},
        {user, "nats://{}", [](P& p) { p.user = "alice", p.password = PASSWORD; }, STATUS_OK, ""},
        {user, "nats://alice:" + PASSWORD_URL + "@{}", nothing, STATUS_OK, ""},
        {user, "nats://alice:wrong@{}", nothing, STATUS_CONNECT, "Authorization Violation"},
        {token, "nats://{}", [](P& p) { p.token = TOKEN; }, STATUS_OK, ""},
        {token, "nats://" + TOKEN + "@{}", nothing, STATUS_OK, ""},
        {nk, "nats://{}", [&](P& p) { p.nkey = nkey, p.nkey_seed_file = dir + "user.seed"; },
         STATUS_OK, ""},
        {nk, "nats://{}", [&](P& p) { p.nkey = nkey; }, STATUS_OPTIONS_CREDENTIALS,
         "nkey needs nkey_seed_file"},
        {op, "nats://{}", [&](P& p) { p.creds_file = dir + "user.creds"; }, STATUS_OK, ""},
        {op, "nats://{}", [&](P& p) { p.creds_file = dir + "none.creds"; },
         STATUS_OPTIONS_CREDENTIALS, "creds_file=" + dir + "none.creds: No such file"},
        {none, dead, nothing, STATUS_CONNECT, "(6 - No server available for connection)"},
        {none, "host:port:bad", nothing, STATUS_CONNECT, "natsConnection_ConnectTo() urls=host:"},
        // libnats 3.4 reads out of bounds on an empty list and double-frees on a blank one.
        {none, "", nothing, STATUS_OPTIONS_URL, "(16 - Invalid Argument) natsOptions_SetURL()"},
        {none, " , ", nothing, STATUS_OPTIONS_URL, "init_options() ret=0x910E0302, urls= , "},
        {none, "(null)", nothing, STATUS_OPTIONS_URL, "init_options() ret=0x910E0302, urls=(null)"},
    };

    vek_test::LogSandbox box;
    box.set_trace(true);
    testing::internal::CaptureStderr();
    for (const auto& [args, urls, settings, expected, record] : cases) {
        vek_test::NatsServer server(0, args);
        const std::string url = std::regex_replace(urls, std::regex("\\{\\}"),
                                                   "127.0.0.1:" + std::to_string(server.port()));
        SCOPED_TRACE(url + " against " + (args.empty() ? "plain" : args[0]));
        ASSERT_TRUE(&args == &none || server.start());
        NATSSvcParam param;
        settings(param);
        const size_t records = box.count(record);
        vek_test::Peek<CNATSSvc> p;
        svc_status got = p.connect(url == "(null)" ? nullptr : url.c_str(), param);
        // libnats 3.4.1 leaves the signature of the server's nonce out of about one connect in
        // 250, plain libnats as well; the server refuses that one.
        if (got != expected && (&args == &nk || &args == &op)) got = p.connect(url.c_str(), param);
        ASSERT_EQ(got, expected);
        EXPECT_EQ(p.conn() != nullptr, expected == STATUS_OK);
        EXPECT_TRUE(expected == STATUS_OK || box.count(record) > records) << record;
    }

    // Connect's records show the URLs with their secrets masked, and nothing else shows any.
    const std::string log = box.text(), err = testing::internal::GetCapturedStderr();
    const std::regex timed(
        R"(connect\(\d+\)- urls=nats://alice:\*\*\*@127\.0\.0\.1:\d+, elapsed=\d+ ms)");
    size_t found = 0;
    for (const std::string& m : box.messages()) found += std::regex_match(m, timed);
    EXPECT_EQ(found, 1u);
    EXPECT_TRUE(box.has("urls=nats://***@127.0.0.1:"));
    for (const std::string& secret : {PASSWORD, PASSWORD_URL, TOKEN, std::string("wrong@"),
                                      vek_test::read_file(dir + "user.seed")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    }
}

#if defined(__SANITIZE_THREAD__)
// libnats 3.4 reads a TLS session on its reader thread while the connecting thread still writes
// through it; both happen inside the uninstrumented OpenSSL, whose own ordering the thread
// sanitizer cannot see. Only this program uses TLS; races in the library's code still show.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libssl.so\nrace:libcrypto.so\n";
}
#endif
