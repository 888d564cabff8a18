/*
 * Supplies the sample tables, console wording, fallback answers and key handling that the example
 * scenarios draw on. The tables are plain constants; prompt() gives the wording of a question,
 * default_answer() a reply when nobody can type, and accepts() turns a yes/no reply into a bool.
 * drivers_secret() reads the environment on each call and otherwise falls back to one random value
 * for the process, kept behind a mutex. digest_prefix() shortens a key to a fingerprint that can
 * be shown in its place.
 */
#include "examples/drivers.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/random.hpp"

namespace vk::examples {

// The size is part of the type here and in the header. Extra rows fail to compile, but missing
// rows would silently leave null title and label pointers at the end.
const std::array<LabelledTitle, 20> kTestTitles = {{
    {"Opening Thesis.docx", "slight_work"},
    {"Watching YouTube and Google Chrome", "distracted"},
    {"Watching Slack", "communication"},
    {"Programming in Visual Studio Code", "focused_work"},
    {"Watching streamflix.example - Chrome", "break"},
    {"Listening to Spotify", "entertainment"},
    {"Playing Steam Game", "gaming"},
    {"Checking Discord messages", "communication"},
    {"Reading documentation on StackOverflow", "research"},
    {"Downloading files from Google Drive", "file_work"},
    {"Using Terminal to run scripts", "system_work"},
    {"Analyzing data in Excel", "data_work"},
    {"Attending Zoom meeting", "communication"},
    {"Designing in Photoshop", "creative"},
    {"Learning from Coursera course", "learning"},
    {"Using Calculator utility", "utility"},
    {"Browsing Facebook on Chrome", "social_media"},
    {"Reading an eBook in PDF format", "reading"},
    {"Listening to a podcast", "audio_learning"},
    {"Using Google Translate", "utility"},
}};

// Keywords recur across rows: "zoom" stands under communication, video_call and abundant. One
// title can therefore match several rules, so keep the order when adding rows, and change the
// count in the header too.
const std::array<KeywordRule, 42> kRules = {{
    {"code|programming|develop|debug|compile|script", "focused_work"},
    {"vscode|visual_studio|ide|terminal|shell", "focused_work"},
    {"notion|evernote|onenote|notes|todo|task", "productive"},
    {"slack|teams|discord|zoom|meeting|call", "communication"},
    {"email|gmail|outlook|inbox|mail", "communication"},
    {"youtube|netflix|twitch|stream|video", "entertainment"},
    {"music|spotify|soundcloud|audio|player", "entertainment"},
    {"game|gaming|steam|epic|play", "gaming"},
    {"facebook|instagram|tiktok|social|post", "social_media"},
    {"chrome|firefox|edge|safari|browser", "browsing"},
    {"google|search|wiki|wiki|article", "information"},
    {"stackoverflow|github|docs|documentation", "research"},
    {"download|folder|file|document|pdf", "file_work"},
    {"dropbox|onedrive|google_drive|cloud", "cloud_storage"},
    {"zip|rar|extract|compress|archive", "file_management"},
    {"terminal|cmd|powershell|bash|shell", "system_work"},
    {"docker|kubernetes|container|deploy", "devops"},
    {"git|commit|push|pull|branch|merge", "version_control"},
    {"test|unit|debug|error|exception", "testing"},
    {"excel|spreadsheet|sheet|csv|table", "data_work"},
    {"python|r|sql|query|database", "data_analysis"},
    {"chart|graph|visualization|dashboard|plot", "visualization"},
    {"whatsapp|telegram|signal|messenger", "messaging"},
    {"zoom|meet|webex|video_call", "video_call"},
    {"calendar|schedule|event|meeting|appointment", "scheduling"},
    {"photoshop|illustrator|figma|design|canvas", "creative"},
    {"premiere|final_cut|video_edit|render", "video_editing"},
    {"blender|3d|model|render|animation", "3d_work"},
    {"coursera|udemy|edx|course|learn", "learning"},
    {"book|ebook|reader|pdf|document", "reading"},
    {"podcast|audiobook|listen|lecture", "audio_learning"},
    {"calculator|converter|tool|utility", "utility"},
    {"weather|clock|timer|alarm|reminder", "utility"},
    {"translate|language|dictionary|translate", "utility"},
    {"common|not_common|twitch|debian|watch", "very abundant"},
    {"bit-common|pycharm|unix|code|programming|python|java", "bit-abundant"},
    {"medium|discord|teams|zoom|linux_mint|message", "abundant"},
    {"rare|pdf|word|macOS|ubuntu|document", "not abundant"},
    {"ultra|firefox|edge|browser|unix|web", "medium rare"},
    {"ultra_rare|music|linux|Home_linux_router", "bit-rare"},
    {"medium-rare|steam|red_hat_enterprise_linux|play|windows", "very rare"},
    {"rarer|oracle|system|config|server_linux_router", "absolute rare"},
}};

const std::array<const char*, 5> kBatchTexts = {"Watching YouTube", "Programming in VS Code", "Checking Slack messages",
                                                "Reading documentation", "Taking a break"};

// The returned text is a string literal, so callers neither free nor copy it to keep it.
const char* prompt(Question q) {
    switch (q) {
        case Question::Filename: return "|| Insert Filename (press N to skip): ";
        case Question::Title: return "|| Insert Title name you have in your file (press N to skip): ";
        case Question::Label: return "|| Insert Label name you have in your file (press N to skip): ";
        case Question::AgentId: return "|| Insert Agent ID for distributed inference (press N to skip): ";
        case Question::Memory: return "|| Insert Memory name: ";
        case Question::Cert: return "|| Insert SSL certificate file (press N to skip): ";
        case Question::Key: return "|| Insert SSL key file (press N to skip): ";
        case Question::Hybrid: return "|| Allow Hybrid prediction test? [Y/N]: ";
        case Question::AsyncWrapper:
            return "|| Do you want to test the Asynchronous wrapper for multiple predictions? [Y/N]: ";
        case Question::Deployment:
            return "|| Do you want to test the Cohesive Agent Deployment with Async Manager? [Y/N]: ";
    }
    // Reached only by a value outside the enumerators; without it such a value would run off the
    // end of the function, which is undefined behaviour.
    return "";
}

// The pass number is what ends an unattended loop: Hybrid gets "Y" on pass 0 and "N" on pass 1, so
// the caller has to count its passes upwards from 0.
std::string default_answer(Question q, int pass) {
    switch (q) {
        // The memory prompt offers no N to skip, so the default here is an empty string and not
        // "N".
        case Question::Memory: return "";
        case Question::Hybrid:
        case Question::AsyncWrapper:
        case Question::Deployment: return pass == 0 ? "Y" : "N";
        default: return "N";
    }
}

// The match is exact: "yes", " Y" and an empty line all count as a refusal.
bool accepts(std::string_view answer) { return answer == "Y" || answer == "y"; }

namespace {
std::mutex secret_mu;
// A function-local static is built on first use, so it doesn't depend on the start-up order of
// other globals. This accessor takes no lock; the caller must hold secret_mu.
std::optional<Secret>& process_secret() {
    static std::optional<Secret> s;
    return s;
}
}  // namespace

Secret drivers_secret() {
    // The environment wins over a random secret made earlier. A variable that is set but empty is
    // still non-null, so it fails the length check below and does not fall back to a random
    // secret.
    if (const char* env = std::getenv(kSecretVariable)) {
        Secret s{std::string_view(env)};
        if (s.size() < kMinSecretLength)
            throw ValueError(std::string(kSecretVariable) + " must be at least " + std::to_string(kMinSecretLength) +
                             " characters long (it has " + std::to_string(s.size()) + ")");
        return s;
    }
    // Remembers whether this call made the secret, so that the notice is printed after the lock is
    // released and only by the thread that created it.
    bool made = false;
    Secret copy;
    {
        std::lock_guard<std::mutex> g(secret_mu);
        auto& s = process_secret();
        if (!s) {
            s.emplace(rnd::token_hex(32));
            made = true;
        }
        // The copy is taken under the lock, and the caller gets its own object, not a reference to
        // the shared one.
        copy = Secret(s->view());
    }
    if (made)
        io::print(std::string("[=] ") + kSecretVariable +
                  " is not set: the example drivers use a random secret for this run");
    return copy;
}

// Four digest bytes at two digits each give the eight characters: the key "abc" yields "ba7816bf".
std::string digest_prefix(std::string_view key) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EVP_Digest returns 1 on success; after any other result md may be unset, so it must not be
    // read.
    if (EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < 4 && i < n; ++i) {
        // The zero padding keeps the length fixed, as byte 0x0a becomes "0a" and not "a". The
        // buffer holds two digits and the terminator.
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

}  // namespace vk::examples
