// What the example drivers share apart from the host: the fixed test titles and
// keyword rules they hand to every scenario, the single agent's batch, the
// console questions of the end-to-end scenario with their answers when nobody
// types, and the drivers' shared secret.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace vk::examples {

struct LabelledTitle {
    const char* title;
    const char* label;
};
struct KeywordRule {
    const char* pattern;  // keywords joined by "|"
    const char* label;
};

// The 20 window titles with their expected activity labels, in order.
extern const std::array<LabelledTitle, 20> kTestTitles;
// The 42 keyword rules, in order.
extern const std::array<KeywordRule, 42> kRules;
// The single agent's batch of five titles, in order.
extern const std::array<const char*, 5> kBatchTexts;

// The sample label file the scenario trains on when the user names none.
inline constexpr const char* kSampleFile = "ManualsTraining.txt";
inline constexpr const char* kSampleTitleColumn = "window_title";
inline constexpr const char* kSampleLabelColumn = "label";

// The console questions of the end-to-end scenario, in the order they are asked.
enum class Question { Filename, Title, Label, AgentId, Memory, Cert, Key, Hybrid, AsyncWrapper, Deployment };
const char* prompt(Question q);
// The answer a question takes when nobody can type one (standard input is not
// a terminal, or its input ended): "N" to the file, column, agent and TLS
// questions, an empty memory name, and "Y" to the three loop questions on the
// first pass (pass 0), "N" on every later pass, so the run ends by itself.
std::string default_answer(Question q, int pass);
// Only "Y" and "y" accept a yes/no question.
bool accepts(std::string_view answer);

// The drivers' shared secret: the environment variable VESKARIM_CLUSTER_SECRET
// when set (at least kMinSecretLength characters, else ValueError); without it
// one random secret for the whole process, made on first use (the first use
// prints one line saying so). The secret itself is never printed.
inline constexpr const char* kSecretVariable = "VESKARIM_CLUSTER_SECRET";
inline constexpr std::size_t kMinSecretLength = 16;
Secret drivers_secret();
// The first 8 hexadecimal digits of the SHA-256 digest of `key`: what the
// cluster scenario shows instead of the key.
std::string digest_prefix(std::string_view key);

}  // namespace vk::examples
