// Connecting to secured servers: one table of server configurations x client settings x result,
// against real servers with the CA, certificates, NKey and operator JWTs of data/security; no
// secret in any output.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "internal/urls.h"
#include "support/harness.h"

using namespace vek_nats;

const std::string PASSWORD = "pa:ss@w/rd%1", PASSWORD_URL = "pa%3Ass%40w%2Frd%251";
const std::string TOKEN = "t0k3n-s3cr3t";

TEST(Urls, MaskingAndDecodingTable) {
    const struct {
        std::string in, masked, decoded;  // decoded: empty when unchanged
    } cases[] = {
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
    for (const auto& c : cases) {
        EXPECT_EQ(detail::mask_url_secrets(c.in), c.masked) << c.in;
        EXPECT_EQ(detail::decode_url_userinfo(c.in), c.decoded.empty() ? c.in : c.decoded) << c.in;
    }
}

TEST(SecuredConnect, ServerConfigurationsTimesClientSettings) {
    const std::string dir = VEK_SECURITY_DATA "/", ca = dir + "ca.pem";
    const std::string nkey = vek_test::read_file(dir + "user.nk");
    using Args = std::vector<std::string>;
    const Args none{"(no server)"}, plain{},
        tls{"--tls", "--tlscert", dir + "server.pem", "--tlskey", dir + "server.key"},
        mtls{"--tlsverify", "--tlscert", dir + "server.pem", "--tlskey", dir + "server.key",
             "--tlscacert", ca},
        user{"--user", "alice", "--pass", PASSWORD}, token{"--auth", TOKEN},
        nkeys{"-c", dir + "nkey.conf"}, operator_mode{"-c", dir + "operator.conf"};
    using Set = std::function<void(NATSSvcParam&)>;
    const Set nothing = [](NATSSvcParam&) {};
    const Set with_ca = [&](NATSSvcParam& p) { p.tls_ca_file = ca; };
    const std::string dead = "nats://127.0.0.1:" + std::to_string(vek_test::free_port());
    const struct {
        const Args& server;
        std::string url;  // "{}" stands for 127.0.0.1:port; "(null)" for a null list
        Set settings;
        svc_status expected;
        std::string record;  // in the failure's error records
    } cases[] = {
        {tls, "nats://{}", with_ca, STATUS_OK, ""},
        {tls, "nats://{}", nothing, STATUS_CONNECT, "unable to get local issuer certificate"},
        {tls, "tls://{}", [&](NATSSvcParam& p) { with_ca(p), p.tls_hostname = "localhost"; },
         STATUS_OK, ""},
        {tls, "nats://{}", [&](NATSSvcParam& p) { with_ca(p), p.tls_hostname = "wrong.example"; },
         STATUS_CONNECT, "hostname mismatch"},
        {mtls, "nats://{}",
         [&](NATSSvcParam& p) {
             with_ca(p), p.tls_cert_file = dir + "client.pem", p.tls_key_file = dir + "client.key";
         },
         STATUS_OK, ""},
        {mtls, "nats://{}", with_ca, STATUS_CONNECT, "natsConnection_ConnectTo() urls=nats://"},
        {plain, "nats://{}, tls://{}", nothing, STATUS_CONNECT, "Secure Connection not available"},
        {plain, "nats://{}", [](NATSSvcParam& p) { p.tls = true; }, STATUS_CONNECT,
         "Secure Connection not available"},
        {plain, "{}", nothing, STATUS_OK, ""},
        {plain, dead + " , nats://{}", nothing, STATUS_OK, ""},
        {plain, "NATS://{}", [&](NATSSvcParam& p) { p.tls_ca_file = dir + "missing.pem"; },
         STATUS_OPTIONS_TLS, "natsOptions_LoadCATrustedCertificates() tls_ca_file="},
        {plain, "nats://{}",
         [&](NATSSvcParam& p) {
             p.tls_cert_file = dir + "client.pem", p.tls_key_file = dir + "server.key";
         },
         STATUS_OPTIONS_TLS, "key values mismatch"},  // libnats' own text
        {plain, "nats://{}, http://{}", nothing, STATUS_OPTIONS_URL,
         "(16 - Invalid Argument) natsOptions_SetURL() scheme refused: http://"},
        {user, "nats://{}", [](NATSSvcParam& p) { p.user = "alice", p.password = PASSWORD; },
         STATUS_OK, ""},
        {user, "nats://alice:" + PASSWORD_URL + "@{}", nothing, STATUS_OK, ""},
        {user, "nats://alice:wrong@{}", nothing, STATUS_CONNECT, "Authorization Violation"},
        {token, "nats://{}", [](NATSSvcParam& p) { p.token = TOKEN; }, STATUS_OK, ""},
        {token, "nats://" + TOKEN + "@{}", nothing, STATUS_OK, ""},
        {nkeys, "nats://{}",
         [&](NATSSvcParam& p) { p.nkey = nkey, p.nkey_seed_file = dir + "user.seed"; }, STATUS_OK,
         ""},
        {nkeys, "nats://{}", [&](NATSSvcParam& p) { p.nkey = nkey; }, STATUS_OPTIONS_CREDENTIALS,
         "nkey needs nkey_seed_file"},
        {operator_mode, "nats://{}", [&](NATSSvcParam& p) { p.creds_file = dir + "user.creds"; },
         STATUS_OK, ""},
        {operator_mode, "nats://{}", [&](NATSSvcParam& p) { p.creds_file = dir + "none.creds"; },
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
    for (const auto& c : cases) {
        vek_test::NatsServer server(0, c.server);
        const std::string url = std::regex_replace(c.url, std::regex("\\{\\}"),
                                                   "127.0.0.1:" + std::to_string(server.port()));
        SCOPED_TRACE(url + " against " + (c.server.empty() ? "plain" : c.server[0]));
        ASSERT_TRUE(&c.server == &none || server.start());
        NATSSvcParam param;
        c.settings(param);
        const size_t records = box.count(c.record);
        vek_test::Peek<CNATSSvc> p;
        ASSERT_EQ(p.connect(url == "(null)" ? nullptr : url.c_str(), param), c.expected);
        EXPECT_EQ(p.conn() != nullptr, c.expected == STATUS_OK);
        EXPECT_TRUE(c.expected == STATUS_OK || box.count(c.record) > records) << c.record;
    }

    // Connect's records show the URLs with their secrets masked, and nothing else shows any.
    const std::string log = box.text(), err = testing::internal::GetCapturedStderr();
    const std::regex timed(
        R"(connect\(\d+\)- urls=nats://alice:\*\*\*@127\.0\.0\.1:\d+, elapsed=\d+ ms)");
    size_t found = 0;
    for (const std::string& m : box.messages()) found += std::regex_match(m, timed);
    EXPECT_EQ(found, 1u);
    EXPECT_TRUE(box.has("urls=nats://***@127.0.0.1:"));
    const std::string seed = vek_test::read_file(dir + "user.seed");
    for (const std::string& secret : {PASSWORD, PASSWORD_URL, TOKEN, std::string("wrong@"), seed}) {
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
