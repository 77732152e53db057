// The vek-nats program as a separate process against private servers: what travels, how runs
// end (signals, lost streams), what reaches the server, usage errors; never a secret shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_sandbox.h"
#include "support/nats_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

const char* const USAGE_HINT = "usage: vek-nats [options]";

// The standard streams of a run: pipes, but standard input closed, standard output on
// /dev/full, or its reader gone after the first line (as `| head -1` does).
enum Streams { PIPES, NO_STDIN, FULL_STDOUT, HEAD };

// One run of the program. The environment is the test's without NATS_* plus `env`. Every
// wait is bounded; a run that outlives its wait is killed by PID.
class Cli {
public:
    explicit Cli(const Args& args, const Args& env = {}, Streams streams = PIPES) {
        std::vector<char*> argv{const_cast<char*>(VEK_NATS_CLI)}, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "NATS_", 5) != 0) envp.push_back(*e);
        }
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        signal(SIGPIPE, SIG_IGN);  // writes to a gone child must not kill the test
        m_pid = fork();
        if (m_pid == 0) {  // only async-signal-safe calls up to the exec
            dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
            if (streams == NO_STDIN) close(0);
            if (streams == FULL_STDOUT) dup2(open("/dev/full", O_WRONLY), 1);
            signal(SIGPIPE, SIG_DFL);
            execve(VEK_NATS_CLI, argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]), close(out[1]), close(err[1]);
        m_in = in[1], m_out = out[0], m_err = err[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        fcntl(m_err, F_SETFL, O_NONBLOCK);
    }

    ~Cli() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_in, m_out, m_err}) {
            if (fd >= 0) close(fd);
        }
    }

    void input(const std::string& text) {
        ASSERT_EQ(write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void signal_it(int sig) { kill(m_pid, sig); }
    // The reader of standard output goes away, as `head -1` does after its line.
    void close_out() {
        pump();
        close(m_out);
        m_out = -1;
    }

    // sub and reply announce on standard error when the server knows their subscription.
    bool ready() {
        return vek_test::wait_until([&] { return pump(), m_err_text.find("ready") != npos; });
    }
    bool wait_lines(size_t n) {
        return vek_test::wait_until([&] { return pump(), lines().size() >= n; });
    }

    // Closes standard input and waits for the exit: its status, or -1 when killed after the
    // time-out or ended by a signal.
    int finish(std::chrono::milliseconds timeout = 10s) {
        if (m_in >= 0) close(m_in);
        m_in = -1;
        int status = 0;
        const bool gone = vek_test::wait_until(
            [&] { return pump(), waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout);
        if (!gone) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        vek_test::wait_until([&] { return pump(); }, 2s);
        if (!gone || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    const std::string& out() const { return m_out_text; }
    const std::string& err() const { return m_err_text; }
    Args lines() {
        pump();
        Args result;
        size_t start = 0;
        for (size_t end; (end = m_out_text.find('\n', start)) != npos; start = end + 1) {
            result.push_back(m_out_text.substr(start, end - start));
        }
        return result;
    }

private:
    static constexpr size_t npos = std::string::npos;

    // Reads what is there; true once both streams reached their end.
    bool pump() {
        bool closed = true;
        for (auto [fd, text] : {std::pair{m_out, &m_out_text}, std::pair{m_err, &m_err_text}}) {
            char buf[4096];
            ssize_t n = 0;
            while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) {
                text->append(buf, static_cast<size_t>(n));
            }
            if (fd >= 0 && n != 0) closed = false;
        }
        return closed;
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_out_text, m_err_text;
};

// Each test gets a private server and a private debug log (the program writes to it).
class CliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    Args at_server(Args args) {
        args.insert(args.begin(), {"--server", server.url()});
        return args;
    }
    void run(const Args& args, const std::string& input = "") {
        Cli cli(at_server(args));
        if (!input.empty()) cli.input(input);
        EXPECT_EQ(cli.finish(), 0) << cli.err();
    }

    vek_test::LogSandbox sandbox;
    vek_test::NatsServer server;
};

TEST_F(CliTest, MessagesAndAnswersArriveWithSubjectTextAndLength) {
    Cli sub(at_server({"--count", "5", "sub", "news,weather"}));
    Cli echo(at_server({"--count", "1", "Reply", "echo"}));
    ASSERT_TRUE(sub.ready() && echo.ready()) << sub.err() << echo.err();
    run({"--count", "2", "pub", "news", "hello", "world"});
    run({"PUB", "weather"}, "sunny\r\nrain");  // each line a message, CR LF taken as the end
    run({"pub", "news", "two\r\nlines\\\x01"});
    Cli req(at_server({"request", "echo", "ping", "1"}));
    EXPECT_EQ(req.finish(), 0) << req.err();
    EXPECT_EQ(req.out(), "ping 1\n");
    ASSERT_EQ(sub.finish(), 0) << sub.err();
    ASSERT_EQ(echo.finish(), 0) << echo.err();
    EXPECT_EQ(sub.lines(), (Args{"news: hello world (11 bytes)", "news: hello world (11 bytes)",
                                 "weather: sunny (5 bytes)", "weather: rain (4 bytes)",
                                 "news: two\\r\\nlines\\\\\\x01 (12 bytes)"}));
    EXPECT_EQ(echo.out(), "echo: ping 1 (6 bytes) -> ping 1\n");
}

// Members of one queue group share the messages of a subject (a synchronous member too); a
// plain subscriber still gets every one; repliers in a group answer each request once.
TEST_F(CliTest, QueueGroupMembersShareTheWork) {
    Cli plain(at_server({"--sync", "--count", "20", "sub", "s"}));
    Cli a(at_server({"--queue", "g", "sub", "s"}));
    Cli b(at_server({"--sync", "--timeout", "1m", "--queue", "g", "sub", "s"}));
    Cli ra(at_server({"--queue", "g", "reply", "q", "pong", "!"}));
    Cli rb(at_server({"--queue", "g", "--sync", "--timeout", "1m", "reply", "q", "pong", "!"}));
    for (Cli* c : {&plain, &a, &b, &ra, &rb}) ASSERT_TRUE(c->ready()) << c->err();
    run({"--count", "20", "pub", "s", "m"});
    for (int i = 0; i < 6; ++i) {
        Cli req(at_server({"request", "q", "ping"}));
        EXPECT_EQ(req.finish(), 0) << req.err();
        EXPECT_EQ(req.out(), "pong !\n");
    }
    EXPECT_EQ(plain.finish(), 0) << plain.err();
    EXPECT_EQ(plain.lines().size(), 20u);
    const auto members = [&] { return a.lines().size() + b.lines().size(); };
    EXPECT_TRUE(vek_test::wait_until([&] { return members() >= 20; }));
    for (Cli* c : {&a, &b, &ra, &rb}) {
        c->signal_it(SIGTERM);
        EXPECT_EQ(c->finish(), 0) << c->err();
    }
    EXPECT_EQ(members(), 20u) << a.out() << b.out();
    EXPECT_FALSE(a.out().empty() || b.out().empty()) << "one member took every message";
    EXPECT_EQ(ra.lines().size() + rb.lines().size(), 6u) << ra.out() << rb.out();
    for (Cli* r : {&ra, &rb}) {
        for (const std::string& line : r->lines()) EXPECT_EQ(line, "q: ping (4 bytes) -> pong !");
    }
}

// How a run that waits ends: on its time-out, on SIGINT or SIGTERM (never killed by them), on
// a lost standard output; a closed standard input reads as empty.
TEST_F(CliTest, WaitingRunsEndWithTheirStatus) {
    Cli watcher(at_server({"sub", "s"}));  // takes requests without answering; sees pub's lines
    ASSERT_TRUE(watcher.ready()) << watcher.err();
    struct Case {
        Args args;
        Streams streams;
        int sig, code;
        std::string message;
        std::chrono::milliseconds least = 0ms;
    };
    for (const Case& c : std::vector<Case>{
             {{"--timeout", "400ms", "request", "s", "hi"}, PIPES, 0, 1, "within 400 ms", 400ms},
             {{"--sync", "--timeout", "300", "sub", "quiet"}, PIPES, 0, 1, "0x910E0401", 300ms},
             {{"--timeout", "1m", "request", "nobody", "hi"}, PIPES, 0, 1, "0x910E020A"},
             {{"sub", "s"}, PIPES, SIGTERM, 0, ""},
             {{"--sync", "--timeout", "1m", "sub", "quiet"}, PIPES, SIGTERM, 0, ""},
             {{"reply", "r"}, PIPES, SIGINT, 0, ""},
             {{"--timeout", "1m", "request", "s", "hi"}, PIPES, SIGINT, 1, "interrupted"},
             {{"pub", "s"}, PIPES, SIGTERM, 0, ""},
             {{"pub", "x"}, NO_STDIN, 0, 0, ""},
             {{"--count", "2", "sub", "s"}, FULL_STDOUT, 0, 1, "output: No space left on device"},
             {{"bcrypt", "pw"}, FULL_STDOUT, 0, 1, "output: No space left on device"},
             {{"sub", "s"}, HEAD, 0, 1, "Broken pipe"}}) {
        const std::string& action = c.args[c.args.size() - 2 - (c.args.back() == "hi")];
        const size_t seen = watcher.lines().size();
        auto start = Clock::now();
        Cli cli(at_server(c.args), {}, c.streams);
        if (c.streams != NO_STDIN) cli.input("line\n");
        if (action == "sub" || action == "reply") {
            ASSERT_TRUE(cli.ready()) << cli.err();
            run({"pub", "s", "one"});
        } else if (c.sig != 0) {
            ASSERT_TRUE(watcher.wait_lines(seen + 1)) << action;  // the line or request is out
        }
        if (c.streams == HEAD) {
            ASSERT_TRUE(cli.wait_lines(1));
            cli.close_out();
            run({"pub", "s", "two"});
        }
        if (c.sig != 0) start = Clock::now(), cli.signal_it(c.sig);
        EXPECT_EQ(cli.finish(), c.code) << action << " " << c.message << cli.err();
        EXPECT_GE(Clock::now() - start, c.least) << c.message;
        EXPECT_LT(Clock::now() - start, c.sig != 0 ? 1s : 5s) << action << " " << c.message;
        EXPECT_NE(cli.err().find(c.message), std::string::npos) << cli.err();
    }
}

// Each command line ends with its status and at most one line of reason (a usage error adds the
// hint); settings and environment reach the server; no password or token is ever shown.
TEST_F(CliTest, CommandLinesEndWithTheirStatusAndShowNoSecret) {
    vek_test::NatsServer users(0, {"--user", "alice", "--pass", "s3cr3t"});
    vek_test::NatsServer tokens(0, {"--auth", "t0k3n"});
    ASSERT_TRUE(users.start() && tokens.start());
    const std::string gone = "nats://127.0.0.1:" + std::to_string(vek_test::free_port());
    const std::string alice = "alice:s3cr3t@127.0.0.1:" + std::to_string(users.port());
    const std::string garbage = std::string(::testing::TempDir()) + "vek_cli_garbage";
    std::ofstream(garbage) << "not a key, certificate or credential\n";
    Cli hash({"bcrypt", "-"});
    hash.input("s3cret pw\n");
    ASSERT_EQ(hash.finish(), 0) << hash.err();
    const std::string stored = hash.lines().at(0);
    const auto pub = [](Args args) { return args.insert(args.end(), {"pub", "s", "x"}), args; };
    struct Case {
        Args args;
        int code;
        std::string message;
        Args env = {};
    };
    for (const Case& c : std::vector<Case>{
             {{}, 2, "missing action"},
             {{""}, 2, "empty action"},
             {{"publish", "s", "x"}, 2, "unknown action 'publish'"},
             {{"pub"}, 2, "missing subject"},
             {{"sub", ",,"}, 2, "missing subject"},
             {{"request", "s"}, 2, "missing request text"},
             {{"bcrypt_valid", "pw"}, 2, "missing hash"},
             {{"bcrypt"}, 2, "no password on standard input"},
             {{"bcrypt", "s3cret pw"}, 0, "$2b$12$"},
             {{"bcrypt_valid", "s3cret pw", stored}, 0, "valid"},
             {{"bcrypt_valid", "s3cret", stored}, 1, "invalid"},
             {{"bcrypt_valid", "s3cret pw", "not a hash"}, 1, "invalid"},
             {{"--count", "many", "sub", "s"}, 2, "'many' is not a number"},
             {{"--count=2.5", "pub", "s", "x"}, 2, "'2.5' is not a positive whole number"},
             {{"--count", "2147483648", "sub", "s"}, 2, "too large"},
             {{"--timeout", "0s", "request", "s", "x"}, 2, "'0s' is not a positive whole number"},
             {{"--timeout", "1x", "request", "s", "x"}, 2, "'1x' is not a duration"},
             {{"--timeout", "35792m", "request", "s", "x"}, 2, "'35792m' is too long"},
             {{"--timeout", "2147484s", "request", "s", "x"}, 2, "'2147484s' is too long"},
             {{"sub", "a,b,c,d,e,f"}, 2, "too many subjects: 6 given, at most 5"},
             {{"--sync", "sub", "a,b"}, 2, "--sync reads a single subject"},
             {{"--queue", "g", "pub", "s", "x"}, 2, "--queue does not apply to pub"},
             {{"--count", "2", "request", "s", "x"}, 2, "--count does not apply to request"},
             {{"--frobnicate=s3cr3t", "pub", "s"}, 2, "unknown option '--frobnicate'"},
             {{"-x", "pub", "s"}, 2, "unknown option '-x'"},
             {{"--sync=yes", "sub", "s"}, 2, "option --sync takes no value"},
             {{"pub", "s", "-s"}, 2, "option --server needs a value"},
             {{"--server=", "pub", "s"}, 2, "--server: empty value"},
             {{"--user", "alice", "pub", "s"}, 2, "--user needs a password"},
             {{"--password", "s3cr3t", "pub", "s"}, 2, "--password needs --user"},
             {{"--token", "t", "--creds", "/dev/null", "pub", "s"}, 2, "--token and --creds"},
             {{"--tlskey", "/dev/null", "pub", "s"}, 2, "--tlskey needs --tlscert"},
             {{"--nkey", "U", "pub", "s"}, 2, "--nkey needs --nkey-seed"},
             {{"--tlsca", "/nonexistent/ca.pem", "pub", "s"}, 2, "--tlsca: cannot read"},
             {{"--tlscert", "/no/c", "--tlskey", "/dev/null", "pub"}, 2, "--tlscert: cannot"},
             {{"sub", "-h"}, 0, "  bcrypt_valid PASSWORD HASH"},
             {{"--help"}, 0, "from $NATS_PASSWORD"},
             {{"--version"}, 0, "(NATS C client 3."},
             // The longest time-outs are accepted: the run goes on and fails to connect.
             {{"--timeout", "35791m", "-s", gone, "request", "s", "x"}, 1, "0x910E0201"},
             {{"--timeout", "2147483s", "-s", gone, "request", "s", "x"}, 1, "0x910E0201"},
             {pub({"-s", server.url()}), 0, ""},
             {pub({}), 0, "", {"NATS_URL=" + server.url()}},
             {pub({"-s", server.url()}), 0, "", {"NATS_URL=" + gone}},
             {pub({}), 1, "connecting to " + gone + ": 0x910E0201", {"NATS_URL=" + gone}},
             {pub({"-s", "nats://" + alice}), 0, ""},
             {pub({"-s", "nats://alice:wr0ng@127.0.0.1:" + std::to_string(users.port())}), 1,
              "connecting to nats://alice:***@127.0.0.1"},
             {pub({"-s", users.url(), "--user", "alice", "--password", "s3cr3t"}), 0, ""},
             {pub({"-s", users.url(), "--user", "alice"}), 0, "", {"NATS_PASSWORD=s3cr3t"}},
             {pub({"-s", users.url(), "--user", "alice", "--password", "wr0ng"}), 1, "0x910E0201"},
             {pub({"-s", tokens.url(), "--token", "t0k3n"}), 0, ""},
             {pub({"-s", tokens.url()}), 0, "", {"NATS_TOKEN=t0k3n"}},
             {pub({"-s", tokens.url(), "--token", "wr0ng"}), 1, "0x910E0201"},
             // Refused by the library or the server: each setting reached the library.
             {pub({"-s", server.url(), "--tls"}), 1, "connecting to"},
             {pub({"-s", server.url(), "--tlsca", garbage}), 1, "connecting to"},
             {pub({"-s", server.url(), "--creds", garbage}), 1, "connecting to"},
             {pub({"-s", server.url(), "--nkey", "UA", "--nkey-seed", garbage}), 1,
              "connecting"}}) {
        Cli cli(c.args, c.env);
        EXPECT_EQ(cli.finish(), c.code) << ::testing::PrintToString(c.args) << cli.err();
        const std::string shown = cli.out() + cli.err();
        EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
        EXPECT_EQ(cli.err().find(USAGE_HINT) != std::string::npos, c.code == 2) << shown;
        EXPECT_LE(std::count(cli.err().begin(), cli.err().end(), '\n'), 1 + (c.code == 2));
        for (const char* secret : {"s3cr3t", "t0k3n", "wr0ng"}) {
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
        }
    }
    unlink(garbage.c_str());
}

}  // namespace
