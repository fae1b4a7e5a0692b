/*
 * Stores, finds and deletes secrets in the desktop keyring through libsecret's blocking calls, so
 * a caller may wait while the user answers an unlock prompt. The three public functions share one
 * path: check the texts, connect through service(), build an attribute table, make the call, then
 * turn a GError into a SecretError with classify(). Items are stored under target and user but
 * looked up and cleared by target alone. The unique_ptr aliases own what libsecret hands back, so
 * early returns release it.
 */
#include "plimo/platform/credentials.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "plimo/base/utf8.hpp"

namespace plimo::platform {
namespace {

// Built once on first use and kept for the life of the process. Zero-initialising the struct
// leaves the third attribute name null, which ends libsecret's attribute list. With
// SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it would hide items
// already stored.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = kSecretSchemaName.data();
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0].name = kSecretTargetAttribute.data();
    out.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    out.attributes[1].name = kSecretUserAttribute.data();
    out.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return out;
  }();
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Drops the reference on each item as well as freeing the list nodes.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// The library's message is made valid UTF-8 before it is joined on, giving "reason: message"; a
// null error leaves the reason alone.
SecretError make_error(SecretError::Kind kind, std::string_view reason, const GError* e) {
  SecretError out;
  out.kind = kind;
  out.text = std::string(reason);
  if (e != nullptr && e->message != nullptr) {
    out.text += ": ";
    out.text += base::utf8_lossy(e->message);
  }
  return out;
}

SecretError classify(const GError* e) {
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    return make_error(SecretError::Kind::Locked, "키링이 잠겨 있어요", e);
  }
  // Nobody owns the service's bus name, or starting it on demand failed.
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED)) {
    return make_error(SecretError::Kind::Unavailable, "키링 서비스(Secret Service)가 없어요", e);
  }
  // secret_store writes to the default collection, so a missing object is read as that keyring
  // being absent.
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
    return make_error(SecretError::Kind::Unavailable, "기본 키링이 없어요", e);
  }
  return make_error(SecretError::Kind::Other, "키링이 요청을 처리하지 못했어요", e);
}

// D-Bus carries attribute texts as strings: they must be UTF-8 without NUL.
bool attribute_ok(std::string_view s) { return s.find('\0') == std::string_view::npos && base::utf8_valid(s); }

SecretError bad_attribute() {
  return SecretError{SecretError::Kind::Other, "키링 항목 이름이 올바른 UTF-8이 아니에요"};
}

// Each failure here ends as Unavailable; only the text varies. SERVICE_UNKNOWN keeps classify's
// text, while a G_IO_ERROR comes back as Other and is rewritten as a failed connection.
base::Result<ServicePtr, SecretError> service() {
  GError* raw = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (s == nullptr) {
    if (err && (err->domain == G_IO_ERROR || err->domain == G_DBUS_ERROR)) {
      SecretError out = classify(err.get());
      if (out.kind == SecretError::Kind::Other) {
        out = make_error(SecretError::Kind::Unavailable, "키링 서비스(Secret Service)에 연결하지 못했어요", err.get());
      }
      return base::unexpected(std::move(out));
    }
    return base::unexpected(
        make_error(SecretError::Kind::Unavailable, "키링 서비스(Secret Service)에 연결하지 못했어요", err.get()));
  }
  return ServicePtr(s);
}

// The table has no free functions and only borrows its keys and values, so `target` and `*user`
// must outlive it. A null `user` leaves that attribute out, which matches items of the target
// whatever their user.
HashPtr attributes(const std::string& target, const std::string* user) {
  HashPtr t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>(kSecretTargetAttribute.data()), const_cast<char*>(target.c_str()));
  if (user != nullptr) {
    g_hash_table_insert(t.get(), const_cast<char*>(kSecretUserAttribute.data()), const_cast<char*>(user->c_str()));
  }
  return t;
}

}  // namespace

base::Result<std::optional<std::string>, SecretError> secret_lookup(std::string_view target_name) {
  if (!attribute_ok(target_name)) return base::unexpected(bad_attribute());
  auto svc = service();
  if (!svc) return base::unexpected(std::move(svc).error());
  const std::string target(target_name);
  HashPtr attrs = attributes(target, nullptr);
  GError* raw = nullptr;
  // SEARCH_ALL lets a readable item be found behind a locked one, and without LOAD_SECRETS the
  // items would come back with no secret to read.
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  ItemListPtr items(secret_service_search_sync(svc->get(), schema(), attrs.get(), flags, nullptr, &raw));
  ErrorPtr err(raw);
  // The error decides, since a null list is also the normal answer when nothing matches.
  if (err) return base::unexpected(classify(err.get()));
  bool locked = false;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // Remembered rather than returned at once: a later item may still be readable, and Locked is
    // reported only if none is.
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    // Copied by length before `value` releases the buffer, so NUL bytes in the secret survive.
    return std::optional<std::string>(std::string(bytes, len));
  }
  if (locked) return base::unexpected(make_error(SecretError::Kind::Locked, "키링이 잠겨 있어요", nullptr));
  return std::optional<std::string>();
}

base::Status<SecretError> secret_store(std::string_view target_name, std::string_view user_name,
                                       std::string_view label_text, std::string_view secret) {
  // The secret itself is not checked, as it travels as counted bytes and not as a D-Bus string.
  if (!attribute_ok(target_name) || !attribute_ok(user_name) || !attribute_ok(label_text)) {
    return base::unexpected(bad_attribute());
  }
  auto svc = service();
  if (!svc) return base::unexpected(std::move(svc).error());
  const std::string target(target_name);
  const std::string user(user_name);
  const std::string label(label_text);
  // Both attributes identify the item: storing the same pair again replaces it, while another user
  // under the same target adds a second one.
  HashPtr attrs = attributes(target, &user);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  const gboolean ok = secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (!ok)
    return base::unexpected(err ? classify(err.get())
                                : make_error(SecretError::Kind::Other, "키링에 저장하지 못했어요", nullptr));
  return base::Ok{};
}

// Needs no user name, and succeeds when the target has no item.
base::Status<SecretError> secret_clear(std::string_view target_name) {
  if (!attribute_ok(target_name)) return base::unexpected(bad_attribute());
  auto svc = service();
  if (!svc) return base::unexpected(std::move(svc).error());
  const std::string target(target_name);
  HashPtr attrs = attributes(target, nullptr);
  GError* raw = nullptr;
  // False without an error: nothing matched.
  (void)secret_service_clear_sync(svc->get(), schema(), attrs.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (err) return base::unexpected(classify(err.get()));
  return base::Ok{};
}

}  // namespace plimo::platform
