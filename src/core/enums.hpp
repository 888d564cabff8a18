// The shared enumerations. Each C++ enum class mirrors a Python enum of the same
// name; EnumInfo lists the members in order with their Python values so the
// binding layer can build the Python class and convert members both ways.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

namespace vk {

enum class MessagePriority { LOW = 0, NORMAL = 1, HIGH = 2, CRITICAL = 3 };
enum class WrapperState { UNINITIALIZED, STARTING, RUNNING, STOPPING, STOPPED, ERROR };
enum class TrustLevel { UNTRUSTED = 0, BASIC = 1, STANDARD = 2, HIGH = 3, FULL = 4 };
enum class RequestStatus { PENDING, PROCESSING, COMPLETED, FAILED, TIMEOUT };
enum class SecurityLevel { DEVELOPMENT, STAGING, PRODUCTION, HARDENED };
enum class AdminRole { ADMIN, OPERATOR, AUDITOR };

struct EnumMember {
    std::string_view name;
    std::variant<std::int64_t, std::string_view> value;
};

template <class E> struct EnumInfo;

#define VK_ENUM_INFO(E, NAME, BASE, DOC, ...)                                    \
    template <> struct EnumInfo<E> {                                             \
        static constexpr std::string_view name = NAME;                           \
        static constexpr std::string_view base = BASE; /* Enum or IntEnum */     \
        static constexpr const char* doc = DOC;                                  \
        static constexpr auto members = std::to_array<EnumMember>({__VA_ARGS__}); \
    };

VK_ENUM_INFO(MessagePriority, "MessagePriority", "Enum", nullptr,
             {"LOW", 0}, {"NORMAL", 1}, {"HIGH", 2}, {"CRITICAL", 3})
VK_ENUM_INFO(WrapperState, "WrapperState", "Enum", "Wrapper state machine.",
             {"UNINITIALIZED", "uninitialized"}, {"STARTING", "starting"}, {"RUNNING", "running"},
             {"STOPPING", "stopping"}, {"STOPPED", "stopped"}, {"ERROR", "error"})
VK_ENUM_INFO(TrustLevel, "TrustLevel", "IntEnum", "Trust levels for peer agents",
             {"UNTRUSTED", 0}, {"BASIC", 1}, {"STANDARD", 2}, {"HIGH", 3}, {"FULL", 4})
VK_ENUM_INFO(RequestStatus, "RequestStatus", "Enum", nullptr,
             {"PENDING", "pending"}, {"PROCESSING", "processing"}, {"COMPLETED", "completed"},
             {"FAILED", "failed"}, {"TIMEOUT", "timeout"})
VK_ENUM_INFO(SecurityLevel, "SecurityLevel", "Enum", "Deployment security levels",
             {"DEVELOPMENT", "dev"}, {"STAGING", "staging"}, {"PRODUCTION", "prod"},
             {"HARDENED", "hardened"})
VK_ENUM_INFO(AdminRole, "AdminRole", "Enum", nullptr,
             {"ADMIN", "admin"}, {"OPERATOR", "operator"}, {"AUDITOR", "auditor"})

#undef VK_ENUM_INFO

// Member name and value text (for string-valued enums) of a C++ member.
template <class E> constexpr std::string_view enum_name(E e) {
    return EnumInfo<E>::members[static_cast<std::size_t>(e)].name;  // members are 0..n-1
}
template <class E> constexpr std::string_view enum_value_text(E e) {
    return std::get<std::string_view>(EnumInfo<E>::members[static_cast<std::size_t>(e)].value);
}

}  // namespace vk
