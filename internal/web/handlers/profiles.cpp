// Storage profiles.
#include "internal/util/dburl.h"
#include "internal/web/handlers/handlers.h"
#include "internal/web/handlers/records.h"

namespace pevrax::web::handlers {
namespace {

// The body of create and update. Every member starts empty, and ToProfile copies all ten into a
// StorageProfile with no defaults or checks, so the handlers below do all validation.
struct ProfileRequest {
  std::string name, provider, awscli_profile, access_key, secret_key, region, account_id, endpoint,
      bucket, prefix;

  void Read(const OrderedJSON& o) {
    using util::ReadMember;
    ReadMember(o, "name", name);
    ReadMember(o, "provider", provider);
    ReadMember(o, "awscli_profile", awscli_profile);
    ReadMember(o, "access_key", access_key);
    ReadMember(o, "secret_key", secret_key);
    ReadMember(o, "region", region);
    ReadMember(o, "account_id", account_id);
    ReadMember(o, "endpoint", endpoint);
    ReadMember(o, "bucket", bucket);
    ReadMember(o, "prefix", prefix);
  }

  model::StorageProfile ToProfile() const {
    model::StorageProfile p;
    p.Name = name;
    p.Provider = provider;
    p.AWSCLIProfile = awscli_profile;
    p.AccessKey = access_key;
    p.SecretKey = secret_key;
    p.Region = region;
    p.AccountID = account_id;
    p.Endpoint = endpoint;
    p.Bucket = bucket;
    p.Prefix = prefix;
    return p;
  }
};

// Accepts exactly the four provider constants. The comparison is exact, so a variant in case or
// with surrounding spaces is refused.
bool isValidStorageProvider(const std::string& p) {
  return p == model::kProviderS3 || p == model::kProviderR2 || p == model::kProviderFilesystem ||
         p == model::kProviderLocal;
}

constexpr const char* kInvalidProvider = "invalid provider: must be s3, r2, or filesystem";

}  // namespace

// The request is unused. Every stored profile is answered through toStorageProfileResponse, so its
// keys leave masked.
void StorageProfileHandler::List(ResponseWriter& w, Request&) const {
  AnswerList(w, *s->logger, s->profiles->GetAll(), toStorageProfileResponse,
             "listing storage profiles", "failed to list storage profiles");
}

void StorageProfileHandler::Create(ResponseWriter& w, Request& r) const {
  ProfileRequest req;
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) { req.Read(o); })) return;
  if (Blank(req.name)) return JSONError(w, 400, "name is required");
  // An empty provider is defaulted to S3 only on create. Update leaves an empty provider empty and
  // writes it that way.
  if (req.provider.empty()) req.provider = model::kProviderS3;
  if (!isValidStorageProvider(req.provider)) return JSONError(w, 400, kInvalidProvider);
  model::StorageProfile p = req.ToProfile();
  if (auto st = s->profiles->Create(p); !st)
    return Fail(w, *s->logger, st.error(), "", "creating storage profile",
                "failed to create storage profile");
  // The answer is built from the local p after Create, not from a fresh read as Update does.
  JSON(w, 201, toStorageProfileResponse(p));
}

void StorageProfileHandler::Get(ResponseWriter& w, Request& r) const {
  AnswerOne(w, *s->logger, s->profiles->GetByID(r.Param("id")), toStorageProfileResponse,
            kProfileNotFound, "getting storage profile", "failed to get storage profile");
}

// Unlike target updates, the body is decoded and validated before the stored profile is looked up.
// A bad body on an unknown id therefore answers 400.
void StorageProfileHandler::Update(ResponseWriter& w, Request& r) const {
  ProfileRequest req;
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) { req.Read(o); })) return;
  if (Blank(req.name)) return JSONError(w, 400, "name is required");
  if (!req.provider.empty() && !isValidStorageProvider(req.provider))
    return JSONError(w, 400, kInvalidProvider);
  auto stored = s->profiles->GetByID(r.Param("id"));
  if (!stored)
    return Fail(w, *s->logger, stored.error(), kProfileNotFound, "updating storage profile",
                "failed to update storage profile");
  // Every field comes from the body, so a member the client leaves out is written empty. Only ID
  // and the two keys are merged from the stored record.
  model::StorageProfile p = req.ToProfile();
  p.ID = stored->ID;
  // An empty key, or the mask this API answered, keeps the stored key.
  if (p.AccessKey.empty() ||
      (!stored->AccessKey.empty() && p.AccessKey == util::MaskAccessKey(stored->AccessKey)))
    p.AccessKey = stored->AccessKey;
  // Example: a stored secret "abc" is answered as "****", and sending "****" back keeps "abc".
  // When no secret is stored, a sent "****" is not taken as a mask and becomes the stored secret.
  if (p.SecretKey.empty() ||
      (!stored->SecretKey.empty() && p.SecretKey == maskSecretKey(stored->SecretKey)))
    p.SecretKey = stored->SecretKey;
  if (auto st = s->profiles->Update(p); !st)
    return Fail(w, *s->logger, st.error(), kProfileNotFound, "updating storage profile",
                "failed to update storage profile");
  // The answer comes from a fresh read, so it shows what the store now holds. A failed read after
  // a successful update is reported as its own error.
  auto back = s->profiles->GetByID(p.ID);
  if (!back)
    return Fail(w, *s->logger, back.error(), "", "reading updated storage profile",
                "storage profile updated but failed to read back");
  JSON(w, 200, toStorageProfileResponse(*back));
}

void StorageProfileHandler::Delete(ResponseWriter& w, Request& r) const {
  AnswerDelete(w, *s->logger, s->profiles->Delete(r.Param("id")), kProfileNotFound,
               "deleting storage profile", "failed to delete storage profile");
}

}  // namespace pevrax::web::handlers
