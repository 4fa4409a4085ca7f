// Document collections through the documents commands: listing, creating,
// and adding one uploaded file.

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/owned_temp.h"
#include "studio/docs_bridge.h"
#include "studio/http.h"
#include "studio/routes.h"
#include "studio/spliced_body.h"

namespace kelto::studio {

namespace {

using httpd::HttpRequest;
using httpd::HttpResponse;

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

// The body of an upload, read as it arrives: the file's base64 is decoded
// into `dir` as it comes, and the request read as ReadUpload reads it.
// None when the body is longer than the route takes (the router answers).
std::optional<Answer<Upload>> ReceiveUpload(const HttpRequest& req, const base::TempDir& dir,
                                            std::string* whole) {
  const std::string decoded = base::JoinPath(dir.path(), ".upload");
  auto out = base::FileSink::Open(decoded, 0600);
  if (!out) return Refuse(500, out.error().message());
  Base64Spool spool(*out);
  SplicedBody body(spool);
  switch (req.read_body(body)) {
    case httpd::BodyEnd::kWhole:
      if (auto st = body.Close(); !st) return Refuse(500, st.error().message());
      break;
    case httpd::BodyEnd::kTooLarge:
      return std::nullopt;
    case httpd::BodyEnd::kStopped:
      return Refuse(500, body.error() ? body.error()->message() : "could not keep the file");
    case httpd::BodyEnd::kBroken:
      return Refuse(400, "request body incomplete");
  }
  if (body.Spliced()) {
    if (auto st = out->Close(); !st) return Refuse(500, st.error().message());
    if (auto upload = ReadSplicedUpload(body.Rest(), body.StandInAt(), decoded, spool.bytes()))
      return std::move(*upload);
  }
  // Any other body is read as it came.
  auto source = base::FileSource::Open(decoded);
  if (!source) return Refuse(500, source.error().message());
  auto text = body.Whole(*source);
  if (!text) return Refuse(500, text.error().message());
  *whole = std::move(*text);
  (void)base::RemoveFile(decoded);
  return ReadUpload(*whole);
}

void AddFile(Shared& shared, const HttpRequest& req, HttpResponse& res) {
  auto dir = platform::MakeOwnedTempDir(platform::OwnedTemp::kStudioUpload);
  if (!dir) {
    // Nowhere to keep the file; a request that is not valid still hears why.
    base::StringSink body;
    if (req.read_body(body) == httpd::BodyEnd::kTooLarge) return;
    auto upload = ReadUpload(body.data());
    if (!upload) return Fail(res, upload.error().status, upload.error().message);
    return Fail(res, 500, dir.error().message());
  }
  std::string whole;  // the body, when it is read whole
  auto upload = ReceiveUpload(req, *dir, &whole);
  if (!upload) return;
  if (!*upload) return Fail(res, upload->error().status, upload->error().message);
  const std::string path = base::JoinPath(dir->path(), (*upload)->name);
  if (auto st = (*upload)->WriteTo(path); !st) return Fail(res, 500, st.error().message());
  auto added = Bridge(shared).AddFiles(*req.ctx, (*upload)->collection, {path});
  if (!added) return Fail(res, 422, added.error().message());
  WriteJSON(res, 200, AddedView(added->front()));
}

}  // namespace

void AddDocsRoutes(httpd::Router& r, Project& root) {
  Shared& shared = root.shared;
  auto plain = [&shared](void (*fn)(Shared&, const HttpRequest&, HttpResponse&)) {
    return [&shared, fn](const HttpRequest& req, HttpResponse& res) { fn(shared, req, res); };
  };
  r.Handle("GET", "/api/docs/collections", plain(Collections));
  r.Handle("POST", "/api/docs/collections", plain(Create));
  r.Handle("POST", "/api/docs/files", plain(AddFile), kMaxUploadBody,
           {.body = httpd::BodyUse::kStreamed});
}

}  // namespace kelto::studio
