// Connecting to secured servers: one table of server configurations x client settings x result,
// against real servers with a CA, NKeys and operator JWTs made here; no secret in any output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "internal/urls.h"
#include "support/log_sandbox.h"
#include "support/nats_server.h"
#include "vek_nats/svc.h"

using namespace vek_nats;
using vek_test::read_file;

namespace {

class Probe : public CNATSSvc {
public:
    using CNATSSvc::m_conn;
    using CNATSSvc::m_stats;
};

bool run(const std::string& cmd) {
    return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string encode(const std::string& bytes, const char* alphabet, int width) {
    std::string out;
    unsigned buf = 0, bits = 0, mask = (1u << width) - 1;
    for (unsigned char c : bytes) {
        buf = (buf << 8) | c;
        for (bits += 8; bits >= unsigned(width); bits -= width)
            out += alphabet[(buf >> (bits - width)) & mask];
    }
    return bits > 0 ? out + alphabet[(buf << (width - bits)) & mask] : out;
}
const char* const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const char* const BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An NKey: prefix byte(s), the 32 key bytes and their CRC-16/XMODEM (low byte first), in base32.
std::string nkey_text(std::string raw) {
    unsigned crc = 0;
    for (unsigned char c : raw) {
        crc ^= unsigned(c) << 8;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1) & 0xFFFF;
    }
    return encode(raw + char(crc & 0xFF) + char(crc >> 8), BASE32, 5);
}

struct Key {
    std::string pub, seed, der;  // der: the private key, for openssl
};

// An Ed25519 key pair from openssl; `role` is the NKey's: 'O' operator, 'A' account, 'U' user.
Key make_key(const std::string& dir, char role) {
    const unsigned char prefix = role == 'O' ? 14 << 3 : role == 'A' ? 0 : 20 << 3;
    const std::string f = dir + "/" + role;
    if (!run("openssl genpkey -algorithm ed25519 -outform DER -out " + f +
             ".der && openssl pkey -inform DER -in " + f + ".der -pubout -outform DER -out " + f +
             ".pub")) {
        return {};
    }
    const std::string priv = read_file(f + ".der"), pub = read_file(f + ".pub");
    if (priv.size() < 32 || pub.size() < 32) return {};
    return {nkey_text(char(prefix) + pub.substr(pub.size() - 32)),
            nkey_text(std::string{char(18 << 3 | prefix >> 5), char((prefix & 31) << 3)} +
                      priv.substr(priv.size() - 32)),
            f + ".der"};
}

// A JWT of `sub` signed by `issuer` (by openssl: libnats' nats_Sign takes no operator seed).
std::string jwt(const Key& issuer, const std::string& sub, const std::string& nats_claims) {
    const std::string body =
        encode(R"({"typ":"JWT","alg":"ed25519-nkey"})", BASE64URL, 6) + "." +
        encode(R"({"jti":")" + sub + R"(","iat":)" + std::to_string(std::time(nullptr) - 60) +
                   R"(,"iss":")" + issuer.pub + R"(","name":"vek","sub":")" + sub + R"(","nats":)" +
                   nats_claims + "}",
               BASE64URL, 6);
    std::ofstream(issuer.der + ".in") << body;
    return run("openssl pkeyutl -sign -keyform DER -inkey " + issuer.der + " -rawin -in " +
               issuer.der + ".in -out " + issuer.der + ".sig")
               ? body + "." + encode(read_file(issuer.der + ".sig"), BASE64URL, 6)
               : "";
}

const std::string PASSWORD = "pa:ss@w/rd%1", PASSWORD_URL = "pa%3Ass%40w%2Frd%251";
const std::string TOKEN = "t0k3n-s3cr3t";

}  // namespace

TEST(Urls, MaskingAndDecodingTable) {
    const struct {
        std::string in, masked, decoded;
    } cases[] = {
        {"nats://alice:pw@h:4222", "nats://alice:***@h:4222", "nats://alice:pw@h:4222"},
        {"nats://tok@h", "nats://***@h", "nats://tok@h"},
        {"alice:p%40w@h", "alice:***@h", "alice:p@w@h"},
        {"tls://a:p@ss@h:1, h2:4222 ,nats://t@h3", "tls://a:***@h:1, h2:4222 ,nats://***@h3", ""},
        {"nats://a:" + PASSWORD_URL + "@h", "nats://a:***@h", "nats://a:" + PASSWORD + "@h"},
        {"nats://a:100%@h/%41", "nats://a:***@h/%41", "nats://a:100%@h/%41"},
        {"nats://a:%4@h", "nats://a:***@h", "nats://a:%4@h"},
        {"u:pw@h, nats://h2,(null),", "u:***@h, nats://h2,(null),", ""},
    };
    EXPECT_EQ(detail::split_url_list(" a ,, b,\t, "), (std::vector<std::string>{"a", "b"}));
    for (const auto& c : cases) {
        EXPECT_EQ(detail::mask_url_secrets(c.in), c.masked) << c.in;
        if (!c.decoded.empty()) {
            EXPECT_EQ(detail::decode_url_userinfo(c.in), c.decoded) << c.in;
        }
    }
}

TEST(SecuredConnect, ServerConfigurationsTimesClientSettings) {
    char dir_template[] = "/tmp/vek_security_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    // A CA, a server certificate for 127.0.0.1 and localhost, a client certificate.
    ASSERT_TRUE(
        run("cd " + dir +
            " && K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1' && "
            "openssl req -x509 $K -subj /CN=ca -keyout ca.key -out ca.pem && "
            "echo subjectAltName=IP:127.0.0.1,DNS:localhost > server.ext && "
            "echo extendedKeyUsage=clientAuth > client.ext && for n in server client; do "
            "openssl req $K -subj /CN=$n -keyout $n.key -out $n.csr && openssl x509 -req -days 1 "
            "-in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile $n.ext -out $n.pem || "
            "exit 1; done"));
    const std::string ca = dir + "/ca.pem";

    // A user NKey for a server that lists it; an operator, account and user for a server in
    // operator mode, and the user's credentials file.
    const Key op = make_key(dir, 'O'), acc = make_key(dir, 'A'), usr = make_key(dir, 'U');
    ASSERT_FALSE(op.seed.empty() || acc.seed.empty() || usr.seed.empty());
    const std::string limits = R"("subs":-1,"data":-1,"payload":-1)";
    std::ofstream(dir + "/seed") << usr.seed << "\n";
    std::ofstream(dir + "/nkey.conf")
        << "authorization { users = [ { nkey: " << usr.pub << " } ] }";
    std::ofstream(dir + "/op.conf")
        << "operator: " << jwt(op, op.pub, R"({"type":"operator","version":2})")
        << "\nresolver: MEMORY\nresolver_preload: { " << acc.pub << ": "
        << jwt(op, acc.pub,
               R"({"limits":{"conn":-1,)" + limits + "}," + R"("type":"account","version":2})")
        << " }\n";
    std::ofstream(dir + "/user.creds")
        << "-----BEGIN NATS USER JWT-----\n"
        << jwt(acc, usr.pub, "{" + limits + R"(,"type":"user","version":2})")
        << "\n------END NATS USER JWT------\n\n-----BEGIN USER NKEY SEED-----\n"
        << usr.seed << "\n------END USER NKEY SEED------\n";

    using Args = std::vector<std::string>;
    const Args none{"(no server)"}, plain{},
        tls{"--tls", "--tlscert", dir + "/server.pem", "--tlskey", dir + "/server.key"},
        mtls{"--tlsverify", "--tlscert", dir + "/server.pem", "--tlskey", dir + "/server.key",
             "--tlscacert", ca},
        user{"--user", "alice", "--pass", PASSWORD}, token{"--auth", TOKEN},
        nkeys{"-c", dir + "/nkey.conf"}, operator_mode{"-c", dir + "/op.conf"};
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
             with_ca(p), p.tls_cert_file = dir + "/client.pem",
                         p.tls_key_file = dir + "/client.key";
         },
         STATUS_OK, ""},
        {mtls, "nats://{}", with_ca, STATUS_CONNECT, "natsConnection_ConnectTo() urls=nats://"},
        {plain, "nats://{}, tls://{}", nothing, STATUS_CONNECT, "Secure Connection not available"},
        {plain, "nats://{}", [](NATSSvcParam& p) { p.tls = true; }, STATUS_CONNECT,
         "Secure Connection not available"},
        {plain, "{}", nothing, STATUS_OK, ""},
        {plain, dead + " , nats://{}", nothing, STATUS_OK, ""},
        {plain, "NATS://{}", [&](NATSSvcParam& p) { p.tls_ca_file = dir + "/missing.pem"; },
         STATUS_OPTIONS_TLS, "natsOptions_LoadCATrustedCertificates() tls_ca_file="},
        {plain, "nats://{}",
         [&](NATSSvcParam& p) {
             p.tls_cert_file = dir + "/client.pem", p.tls_key_file = dir + "/server.key";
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
         [&](NATSSvcParam& p) { p.nkey = usr.pub, p.nkey_seed_file = dir + "/seed"; }, STATUS_OK,
         ""},
        {nkeys, "nats://{}", [&](NATSSvcParam& p) { p.nkey = usr.pub; }, STATUS_OPTIONS_CREDENTIALS,
         "nkey needs nkey_seed_file"},
        {operator_mode, "nats://{}", [&](NATSSvcParam& p) { p.creds_file = dir + "/user.creds"; },
         STATUS_OK, ""},
        {operator_mode, "nats://{}", [&](NATSSvcParam& p) { p.creds_file = dir + "/none.creds"; },
         STATUS_OPTIONS_CREDENTIALS, "creds_file=" + dir + "/none.creds: No such file"},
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
        if (&c.server != &none) {
            ASSERT_TRUE(server.start());
        }
        NATSSvcParam param;
        c.settings(param);
        const size_t records = box.count(c.record);
        Probe p;
        ASSERT_EQ(p.connect(url == "(null)" ? nullptr : url.c_str(), param), c.expected);
        // A refused setting fails before the statistics are made.
        EXPECT_EQ(p.m_stats != nullptr, c.expected == STATUS_OK || c.expected == STATUS_CONNECT);
        if (c.expected != STATUS_OK) {
            EXPECT_GT(box.count(c.record), records) << c.record;
            EXPECT_EQ(p.m_conn, nullptr);
            continue;
        }
        natsSubscription* sub = nullptr;
        natsMsg* msg = nullptr;
        ASSERT_EQ(natsConnection_SubscribeSync(&sub, p.m_conn, "sec"), NATS_OK);
        ASSERT_EQ(natsConnection_PublishString(p.m_conn, "sec", "round trip"), NATS_OK);
        ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 5000), NATS_OK);
        EXPECT_STREQ(natsMsg_GetData(msg), "round trip");
        natsMsg_Destroy(msg);
        natsSubscription_Destroy(sub);
    }

    // Connect's records show the URLs with their secrets masked, and nothing else shows any.
    const std::string log = box.text(), err = testing::internal::GetCapturedStderr();
    const std::regex timed(
        R"(connect\(\d+\)- urls=nats://alice:\*\*\*@127\.0\.0\.1:\d+, elapsed=\d+ ms)");
    size_t found = 0;
    for (const std::string& m : box.messages()) found += std::regex_match(m, timed);
    EXPECT_EQ(found, 1u);
    EXPECT_TRUE(box.has("urls=nats://***@127.0.0.1:"));
    for (const std::string& secret :
         {PASSWORD, PASSWORD_URL, TOKEN, std::string("wrong@"), usr.seed, acc.seed}) {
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
