#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "config/yaml_scalar.h"

// The file format of a record as one table: each row names a key by its
// dotted path and says which field holds it. Writing and reading both walk
// the table, so a key is added with one row. Rows stand in file order, and
// the keys of one section stand together: the writer opens a section where a
// path first enters it.
//
//   const KeyRow<Config> kKeys[] = {
//       {"server.port", [](Config& c) -> auto& { return c.Server.Port; }},
//       {"subscriptions", RecordList<Config>::Of<Subscription, kSubscriptionKeys,
//                                                [](Config& c) -> auto& { return c.Subscriptions; }>()},
//   };
//
// Field types: text, bool, int64_t, a list of texts, and a list of records
// that have a key table of their own (written as a YAML sequence of mappings).
// A key missing from the file, or null, leaves the field as it was.
namespace qm::config {

// Appends indented lines: two spaces per level.
class YamlWriter {
 public:
  void section(std::string_view key, int depth) { line(depth, fmt::format("{}:", key)); }
  void text(std::string_view key, std::string_view value, int depth) {
    line(depth, fmt::format("{}: {}", key, yamlScalar(value)));
  }
  void boolean(std::string_view key, bool value, int depth) {
    line(depth, fmt::format("{}: {}", key, value ? "true" : "false"));
  }
  void integer(std::string_view key, int64_t value, int depth) { line(depth, fmt::format("{}: {}", key, value)); }
  void emptyList(std::string_view key, int depth) { line(depth, fmt::format("{}: []", key)); }
  void item(std::string_view value, int depth) { line(depth, "- " + yamlScalar(value)); }
  // Turns the last two spaces of indentation of the line that starts at
  // offset, written at depth, into "- ": a record's first key opens a
  // sequence item, indented as the items of a list of texts are.
  void markItem(size_t offset, int depth) { out_.replace(offset + static_cast<size_t>(depth) * 2 - 2, 2, "- "); }
  size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  void line(int depth, std::string_view text) {
    out_.append(static_cast<size_t>(depth) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }
  std::string out_;
};

inline std::unexpected<Error> keyTypeError(std::string_view key, std::string_view type) {
  return Fail(ErrorCode::kInvalidInput, fmt::format("cannot read key \"{}\" as {}", key, type));
}

template <class R>
struct RecordList;

// One key of record type R.
template <class R>
struct KeyRow {
  using Field = std::variant<std::string& (*)(R&), bool& (*)(R&), int64_t& (*)(R&),
                             std::vector<std::string>& (*)(R&), RecordList<R>>;
  std::string_view path;
  Field field;
};

template <class R, size_t N>
void writeKeys(YamlWriter& w, const R& record, const KeyRow<R> (&keys)[N], int depth);
template <class R, size_t N>
[[nodiscard]] Result<> readKeys(const YAML::Node& node, R& record, const KeyRow<R> (&keys)[N]);

// A field that is a list of records, each read and written by its own table.
template <class R>
struct RecordList {
  void (*write)(YamlWriter& w, std::string_view key, const R& record, int depth);
  Result<> (*read)(const YAML::Node& node, std::string_view key, R& record);

  template <class Item, const auto& ItemKeys, auto Get>
  static RecordList Of() {
    return RecordList{
        [](YamlWriter& w, std::string_view key, const R& record, int depth) {
          // The table's accessors take a mutable record; writing only reads it.
          const auto& items = Get(const_cast<R&>(record));
          if (items.empty()) return w.emptyList(key, depth);
          w.section(key, depth);
          for (const Item& item : items) {
            const size_t start = w.size();
            writeKeys(w, item, ItemKeys, depth + 2);
            if (w.size() != start) w.markItem(start, depth + 2);
          }
        },
        [](const YAML::Node& node, std::string_view key, R& record) -> Result<> {
          if (!node.IsSequence()) return keyTypeError(key, "list");
          auto& items = Get(record);
          for (const auto& element : node) {
            if (!element.IsMap() && !element.IsNull()) return keyTypeError(key, "mapping");
            Item item{};
            if (element.IsMap()) {
              if (auto read = readKeys(element, item, ItemKeys); !read) return read;
            }
            items.push_back(std::move(item));
          }
          return {};
        }};
  }
};

namespace detail {

inline std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

template <class R>
void writeField(YamlWriter& w, std::string_view key, const typename KeyRow<R>::Field& field, const R& record,
                int depth) {
  R& r = const_cast<R&>(record);  // the accessors take a mutable record; writing only reads it
  std::visit(
      [&](auto get) {
        using G = decltype(get);
        if constexpr (std::is_same_v<G, RecordList<R>>) {
          get.write(w, key, record, depth);
        } else {
          const auto& value = get(r);
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::string>) w.text(key, value, depth);
          if constexpr (std::is_same_v<V, bool>) w.boolean(key, value, depth);
          if constexpr (std::is_same_v<V, int64_t>) w.integer(key, value, depth);
          if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            if (value.empty()) return w.emptyList(key, depth);
            w.section(key, depth);
            for (const auto& item : value) w.item(item, depth + 1);
          }
        }
      },
      field);
}

template <class R>
Result<> readField(const YAML::Node& v, std::string_view key, const typename KeyRow<R>::Field& field, R& record) {
  return std::visit(
      [&](auto get) -> Result<> {
        using G = decltype(get);
        if constexpr (std::is_same_v<G, RecordList<R>>) {
          return get.read(v, key, record);
        } else {
          auto& out = get(record);
          using V = std::remove_cvref_t<decltype(out)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (!v.IsScalar()) return keyTypeError(key, "string");
            out = v.Scalar();
          } else if constexpr (std::is_same_v<V, bool>) {
            if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out)) return keyTypeError(key, "bool");
          } else if constexpr (std::is_same_v<V, int64_t>) {
            if (!v.IsScalar() || !YAML::convert<int64_t>::decode(v, out)) return keyTypeError(key, "int64");
          } else {
            if (!v.IsSequence()) return keyTypeError(key, "[]string");
            out.clear();  // the file's list replaces a default, never extends it
            for (const auto& item : v) {
              if (!item.IsScalar() && !item.IsNull()) return keyTypeError(key, "string");
              out.push_back(item.IsNull() ? std::string() : item.Scalar());
            }
          }
          return {};
        }
      },
      field);
}

// Walks down the sections of a path (a copied Node shares its tree; assigning
// to one would overwrite the document, so each level is a new variable).
template <class R>
Result<> readRow(const YAML::Node& node, const std::vector<std::string_view>& parts, size_t i,
                 const typename KeyRow<R>::Field& field, R& record) {
  const YAML::Node child = node[std::string(parts[i])];
  if (i + 1 == parts.size()) {
    if (!child || child.IsNull()) return {};
    return readField<R>(child, parts[i], field, record);
  }
  if (!child || child.IsNull()) return {};
  if (!child.IsMap()) return keyTypeError(parts[i], "mapping");
  return readRow(child, parts, i + 1, field, record);
}

}  // namespace detail

// Writes every key of the table; depth is the indentation of the record's own keys.
template <class R, size_t N>
void writeKeys(YamlWriter& w, const R& record, const KeyRow<R> (&keys)[N], int depth) {
  std::vector<std::string_view> open;  // the sections the last key stood in
  for (const KeyRow<R>& row : keys) {
    std::vector<std::string_view> parts = detail::splitPath(row.path);
    const std::string_view key = parts.back();
    parts.pop_back();
    size_t same = 0;
    while (same < open.size() && same < parts.size() && open[same] == parts[same]) ++same;
    for (size_t i = same; i < parts.size(); ++i) w.section(parts[i], depth + static_cast<int>(i));
    detail::writeField<R>(w, key, row.field, record, depth + static_cast<int>(parts.size()));
    open = std::move(parts);
  }
}

// Reads every key of the table that the mapping holds. A section that is
// there but not a mapping, or a value of the wrong type, is an error.
template <class R, size_t N>
Result<> readKeys(const YAML::Node& node, R& record, const KeyRow<R> (&keys)[N]) {
  for (const KeyRow<R>& row : keys) {
    const std::vector<std::string_view> parts = detail::splitPath(row.path);
    if (auto read = detail::readRow<R>(node, parts, 0, row.field, record); !read) return read;
  }
  return {};
}

}  // namespace qm::config
