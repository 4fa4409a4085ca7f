// Document collections through the documents commands: listing, creating,
// and adding one uploaded file.

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "studio/docs_bridge.h"
#include "studio/http.h"
#include "studio/routes.h"

namespace kelto::studio {

namespace {

using server::HttpRequest;
using server::HttpResponse;

// A file of 50 MiB in base64, plus 1 MiB.
constexpr uint64_t kMaxUploadBody = 70953642;

struct CreateRequest {
  std::string name;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
  }
};

DocsBridge Bridge(const Shared& shared) { return {shared.exe, shared.store.root}; }

void Collections(Shared& shared, const HttpRequest& req, HttpResponse& res) {
  auto list = Bridge(shared).List(*req.ctx);
  if (!list) return Fail(res, 500, list.error().message());
  base::Json items = base::Json::array();
  for (const CollectionView& c : *list) items.push_back(base::EncodeJson(c));
  base::Json j = base::Json::object();
  j["collections"] = std::move(items);
  WriteJSON(res, 200, j);
}

void Create(Shared& shared, const HttpRequest& req, HttpResponse& res) {
  CreateRequest in;
  if (!DecodeStrict(req, res, &in)) return;
  const std::string name(base::TrimUnicodeSpace(in.name));
  if (!ValidCollectionName(name))
    return Fail(res, 400, "a collection name is 1-80 characters of plain text");
  auto made = Bridge(shared).Create(*req.ctx, name);
  if (!made) return Fail(res, 422, made.error().message());
  WriteJSON(res, 200, base::EncodeJson(*made));
}

void AddFile(Shared& shared, const HttpRequest& req, HttpResponse& res) {
  auto upload = ReadUpload(req.body);
  if (!upload) return Fail(res, upload.error().status, upload.error().message);
  auto dir = base::TempDir::Make("studio-upload-");
  if (!dir) return Fail(res, 500, dir.error().message());
  const std::string path = base::JoinPath(dir->path(), upload->name);
  if (auto st = upload->WriteTo(path); !st) return Fail(res, 500, st.error().message());
  auto added = Bridge(shared).AddFiles(*req.ctx, upload->collection, {path});
  if (!added) return Fail(res, 422, added.error().message());
  WriteJSON(res, 200, base::EncodeJson(added->front()));
}

}  // namespace

void AddDocsRoutes(server::Router& r, Project& root) {
  Shared& shared = root.shared;
  auto plain = [&shared](void (*fn)(Shared&, const HttpRequest&, HttpResponse&)) {
    return [&shared, fn](const HttpRequest& req, HttpResponse& res) { fn(shared, req, res); };
  };
  r.Handle("GET", "/api/docs/collections", plain(Collections));
  r.Handle("POST", "/api/docs/collections", plain(Create));
  r.Handle("POST", "/api/docs/files", plain(AddFile), kMaxUploadBody);
}

}  // namespace kelto::studio
