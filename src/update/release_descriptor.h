#pragma once
// The check of a release's signed descriptor.
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/native_context.h"
#include "update/release.h"

namespace myrelbrook::update {

inline constexpr const char* kNoDescriptorText = "У релиза отсутствует подписанное описание";
inline constexpr const char* kNoManifestText = "Signed release descriptor has no manifest";
inline constexpr const char* kNoSignatureText = "Signed release descriptor has no signature";
inline constexpr const char* kDescriptorSignaturePrefix = "Invalid release descriptor signature: ";
inline constexpr const char* kReplyVersionMismatchText = "Версия ответа не совпадает с подписанным релизом";
inline constexpr const char* kManifestMismatchText = "Подписанное описание не соответствует выбранному обновлению";
inline constexpr const char* kManifestMissingPrefix = "В описании релиза отсутствует ";
inline constexpr const char* kBadReleaseVersionText = "Некорректная версия подписанного релиза";
inline constexpr const char* kBadReleaseSha256Text = "Некорректный SHA-256 подписанного релиза";
inline constexpr const char* kBadReleaseSizeText = "Некорректный размер подписанного релиза";

// The manifest's `url` when it is a non-empty string.
Result<std::string> read_release_url(const nlohmann::json& manifest);
// The manifest's `size` when held unsigned and within 1..2 GiB.
Result<std::uint64_t> read_release_size(const nlohmann::json& manifest);
// "Invalid release descriptor signature: <message>".
std::string descriptor_signature_error(std::string_view minisign_message);

// Checks the descriptor of `release` for `channel` and `target` with the
// updater key of `context`; the steps and their texts in a fixed order.
Result<SignedRelease> verify_release_descriptor(const UpdateRelease& release, std::string_view channel,
                                                const UpdateTarget& target, const config::NativeContext& context);

}  // namespace myrelbrook::update
