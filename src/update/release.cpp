/*
 * Turns the update server's release description into a Release, refusing anything whose size, type
 * or shape is off, and picks this system's entry from it. parse_release checks the whole body,
 * then the version, then the optional notes and date, then every platform entry. platform_entry
 * then looks an entry up by installation kind first and by target second.
 */
#include "release.h"

#include "json_io.h"

namespace paperwick::update {

namespace {

// Upper bound for each of "notes" and "pub_date"; the description as a whole may be larger, up to
// kMaxDescription.
constexpr std::size_t kMaxField = 64 * 1024;

Failure bad(const std::string& why) {
  return Failure{"The update description is not usable: " + why + "."};
}

}  // namespace

Expected<Release> parse_release(std::string_view body) {
  if (body.size() > kMaxDescription) return bad("it is larger than 1 MB");
  auto parsed = parse_json(body);
  if (!parsed) return bad(parsed.error());
  const Json& json = *parsed;
  if (!json.is_object()) return bad("it is not a JSON object");

  Release release;
  auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return bad("\"version\" is not a text");
  release.version = version->get<std::string>();
  auto v = parse_version(release.version);
  if (!v) return bad("\"version\" is not a version number");
  release.parsed = *v;

  // Both fields may be absent or null and then stay empty; any other value that is not a text
  // refuses the whole description.
  for (const char* key : {"notes", "pub_date"}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return bad(std::string("\"") + key + "\" is not a text");
    std::string text = it->get<std::string>();
    if (text.size() > kMaxField) return bad(std::string("\"") + key + "\" is too long");
    (std::string_view(key) == "notes" ? release.notes : release.pub_date) = std::move(text);
  }

  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object())
    return bad("\"platforms\" is not an object");
  // One bad platform entry refuses the whole description, even when it is not this system's.
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object()) return bad("the platform \"" + name + "\" is not an object");
    auto url = entry.find("url");
    auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string() || url->get_ref<const std::string&>().empty() ||
        url->get_ref<const std::string&>().size() > 4096)
      return bad("the platform \"" + name + "\" has no usable \"url\"");
    // An empty signature text is not refused here, unlike an empty url.
    if (signature == entry.end() || !signature->is_string() ||
        signature->get_ref<const std::string&>().size() > 8192)
      return bad("the platform \"" + name + "\" has no usable \"signature\"");
    release.platforms.emplace_back(
        name, PlatformEntry{url->get<std::string>(), signature->get<std::string>()});
  }
  return release;
}

Expected<PlatformEntry> platform_entry(const Release& release, std::string_view target,
                                       std::string_view kind) {
  // For target "linux-x86_64" and kind "bundle", the first pass looks for "linux-x86_64-bundle"
  // and the second for "linux-x86_64"; in each pass the first matching name wins.
  std::string specific = std::string(target) + "-" + std::string(kind);
  for (const auto& [name, entry] : release.platforms)
    if (name == specific) return entry;
  for (const auto& [name, entry] : release.platforms)
    if (name == target) return entry;
  return Failure{"Paperwick " + release.version + " has no package for this system (" + specific +
                 ")."};
}

}  // namespace paperwick::update
