/*
 * Carries out the remote's operations as signed S3 requests over libcurl. Each operation builds
 * its method, key, query, headers and body and hands them to Request, which repeats Once and
 * Classify while the failure looks passing. Once signs and performs a single exchange on the
 * instance's one curl handle, with the libcurl callbacks moving bytes through a Transfer on its
 * stack; Classify then turns status and XML error into a fault and a sentence. Callers use names
 * relative to the copy's prefix: KeyOf adds the prefix on the way out, and the listings strip it
 * on the way back. Answers are read by plain text search for their tags, not by an XML parser.
 */
#include "offsite/s3_remote.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "offsite/sigv4.h"

namespace ark::offsite {

namespace {

// libcurl's global set-up has to come before the first handle and must not run twice at once.
// Remotes may be made from several threads, hence the once_flag; later calls return at once.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Takes off one matching pair of quotes, so "abc" in quotes gives abc. A text with a quote at one
// end only, or a lone quote character, comes back unchanged.
std::string Unquote(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

std::string XmlUnescape(std::string text) {
    // The ampersand has to be last. The escaped text &amp;lt; stands for the literal &lt;, and
    // that is what comes out; with the ampersand first, the later pass would turn it into < as
    // well.
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : kEntities) {
        // The search goes on one character after the replacement, so a character just put in is
        // not read again as the start of another entity: &amp;amp; becomes &amp; and stays so.
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::char_traits<char>::length(entity), plain);
    }
    return text;
}

// host[:port] of the endpoint, as the Host header carries it.
std::string HostOf(const std::string& endpoint) {
    // Cuts the scheme first, because its own slashes would otherwise be taken for the start of a
    // path. What is left of a scheme, host:9000 and a path is host:9000.
    std::string rest = endpoint;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    if (const auto slash = rest.find('/'); slash != std::string::npos)
        rest = rest.substr(0, slash);
    return rest;
}

// Turns /a/b/ into a/b and a text of slashes alone into an empty one; slashes inside stay. KeyOf
// relies on this to join prefix and name with exactly one slash.
std::string TrimSlashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    while (!text.empty() && text.front() == '/')
        text.erase(0, 1);
    return text;
}

// The fault and a sentence for an answer that is not a success.
void Classify(S3Answer& answer, const std::string& what) {
    RemoteResult& r = answer.result;
    // An unreachable server already has its message from Once. A 2xx counts as success only
    // without an error code, since PutChunks sets a code by hand for an error that came inside a
    // success.
    if (r.fault == RemoteFault::kUnreachable || (r.http >= 200 && r.http < 300 && r.code.empty()))
        return;
    if (r.code.empty())
        r.code = XmlValue(answer.body, "Code");
    const std::string serverText = XmlValue(answer.body, "Message");
    const std::string& c = r.code;
    // The specific codes are tested before the bare statuses. S3 sends SignatureDoesNotMatch and
    // RequestTimeTooSkewed with HTTP 403, so a 403 test placed earlier would report both as
    // kDenied. The status decides where no code came, as with HEAD, whose answers have no body: a
    // 404 is then kNotFound.
    if (c == "InvalidAccessKeyId" || c == "SignatureDoesNotMatch" || r.http == 401) {
        r.fault = RemoteFault::kAuth;
        r.message = "the off-site keys were refused (" + c + ")";
    } else if (c == "RequestTimeTooSkewed") {
        r.fault = RemoteFault::kSkew;
        r.message =
            "the off-site server refused the request's time: this computer's clock is too far "
            "from the server's (RequestTimeTooSkewed)";
    } else if (c == "NoSuchBucket") {
        r.fault = RemoteFault::kNoBucket;
        r.message = "the off-site bucket does not exist (NoSuchBucket)";
    } else if (c == "QuotaExceeded") {
        r.fault = RemoteFault::kQuota;
        r.message = "the off-site bucket is full: its quota is reached (QuotaExceeded)";
    } else if (c == "BadDigest" || c == "InvalidDigest") {
        r.fault = RemoteFault::kBadDigest;
        r.message = "the off-site server received other bytes than were sent (" + c + ")";
    } else if (c == "NoSuchKey" || (r.http == 404 && c.empty())) {
        r.fault = RemoteFault::kNotFound;
        r.message = what + ": not on the off-site copy";
    } else if (c == "PreconditionFailed" || r.http == 412) {
        r.fault = RemoteFault::kExists;
        r.message = what + ": already on the off-site copy";
    } else if (c == "AccessDenied" || r.http == 403) {
        r.fault = RemoteFault::kDenied;
        r.message = what + ": refused by the off-site server (" + (c.empty() ? "AccessDenied" : c) + ")";
    } else {
        r.fault = RemoteFault::kOther;
        r.message = what + ": the off-site server answered HTTP " + std::to_string(r.http) +
                    (c.empty() ? "" : " " + c);
    }
    // The server's own words are added where they help to find the cause. For a missing or an
    // existing object the sentence already says everything.
    if (!serverText.empty() && r.fault != RemoteFault::kNotFound && r.fault != RemoteFault::kExists)
        r.message += ": " + serverText;
}

}  // namespace

// Finds the first such element at or after `from` and returns its text unescaped. The opening tag
// must stand exactly as <element>, without attributes. A missing element and an empty one both
// give an empty string, so callers test for emptiness.
std::string XmlValue(const std::string& xml, const std::string& element, std::size_t from) {
    const std::string open = "<" + element + ">";
    const auto start = xml.find(open, from);
    if (start == std::string::npos)
        return {};
    const auto end = xml.find("</" + element + ">", start);
    if (end == std::string::npos)
        return {};
    return XmlUnescape(xml.substr(start + open.size(), end - start - open.size()));
}

// The UTC form S3 expects for retention dates: 86400 gives 1970-01-02T00:00:00.000Z. The
// milliseconds are a fixed text, as the input holds whole seconds. gmtime_r writes to a local
// struct, so threads do not share a buffer.
std::string IsoTime(std::int64_t unixTime) {
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

// Owns one easy handle for the life of the remote, so that requests in a row can reuse its
// connection. Copying is off because two owners would both clean up the same handle. The handle is
// null when libcurl could not make one, which Once checks.
struct S3Remote::Curl {
    CURL* handle = nullptr;
    Curl() : handle(curl_easy_init()) {}
    ~Curl() {
        if (handle)
            curl_easy_cleanup(handle);
    }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
};

S3Remote::S3Remote(S3Config config) : config_(std::move(config)) {
    // Has to run before the handle is made, which is why curl_ is created in the body below and
    // not in the initialiser list.
    GlobalInit();
    config_.endpoint = config_.endpoint;
    // Once appends a slash and the bucket to the endpoint, so a slash left at its end would double
    // up in the URL but not in the signed path.
    while (!config_.endpoint.empty() && config_.endpoint.back() == '/')
        config_.endpoint.pop_back();
    config_.prefix = TrimSlashes(config_.prefix);
    // The region is part of what SignV4 signs, so an empty setting needs a definite value.
    if (config_.region.empty())
        config_.region = "us-east-1";
    curl_ = std::make_unique<Curl>();
}

S3Remote::~S3Remote() = default;

// Hands on the settings but not the curl handle: the new remote makes its own, so a helper thread
// never shares a transfer with this one.
std::unique_ptr<Remote> S3Remote::Clone() const {
    return std::make_unique<S3Remote>(config_);
}

std::string S3Remote::Describe() const {
    return config_.endpoint + "/" + config_.bucket + (config_.prefix.empty() ? "" : "/" + config_.prefix);
}

// With the prefix "backup", "data/ab" becomes "backup/data/ab" and an empty name becomes
// "backup/". The slash keeps a listing out of a neighbour such as "backup2".
std::string S3Remote::KeyOf(const std::string& name) const {
    return config_.prefix.empty() ? name : config_.prefix + "/" + name;
}

namespace {

// What the libcurl callbacks share during one exchange. The pointers are borrowed from Once and
// its caller and must stay valid until curl_easy_perform returns. `sent` is the read position in
// the body, and `received` gathers whatever does not go to the sink.
struct Transfer {
    const std::string* body = nullptr;
    std::size_t sent = 0;
    std::string received;
    const ByteSink* sink = nullptr;
    CURL* handle = nullptr;
    bool delivered = false;
    bool sinkStopped = false;
    std::map<std::string, std::string>* headers = nullptr;
};

// Gives libcurl the next piece of the body, at most what its buffer holds. At the end of the body
// this is 0 bytes, which libcurl takes as the end of the upload.
std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t->body->size() - t->sent);
    std::memcpy(buffer, t->body->data() + t->sent, n);
    t->sent += n;
    return n;
}

// libcurl calls this when it has to send the body again, for instance after a reused connection
// turned out to be closed. Without it such an upload would fail. Only absolute positions within
// the body are accepted; the position just past its end is allowed.
int SeekBody(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->body->size())
        return CURL_SEEKFUNC_FAIL;
    t->sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long code = 0;
    // The status is known by now because the headers arrive before the body, so each piece can be
    // directed by it.
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // Only a success goes to the sink; an error's body is the server's explanation.
    if (t->sink && code >= 200 && code < 300) {
        t->delivered = true;
        if (!(*t->sink)(data, n)) {
            t->sinkStopped = true;
            // Taking fewer bytes than offered makes libcurl end the transfer with an error;
            // sinkStopped lets Once tell this from a broken connection.
            return 0;
        }
        return n;
    }
    // Keeping stops once 1 MiB is reached. Later pieces are dropped but still reported as taken,
    // because a smaller return value would fail the transfer.
    if (t->received.size() < (1u << 20))
        t->received.append(data, n);
    return n;
}

// Called once for each header line. Names are put in lower case because servers differ in it, and
// lookups such as "etag" and "content-length" count on it. The value starts after the first colon,
// so further colons stay in it; a repeated header keeps its last value.
std::size_t ReadHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string line(data, n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        (*t->headers)[name] = value;
    } else if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 100 Continue): only the last answer's headers count.
        t->headers->clear();
    }
    return n;
}

}  // namespace

// One attempt, without judging the answer: an HTTP error comes back with its status and body for
// Classify, and only failures of the transfer itself set a fault here. The body is a whole string
// in memory, so Request can send the same one again.
S3Answer S3Remote::Once(const std::string& method, const std::string& key,
                        const std::map<std::string, std::string>& query,
                        const std::map<std::string, std::string>& headers, const std::string& body,
                        const ByteSink* sink) {
    S3Answer answer;
    CURL* h = curl_->handle;
    if (!h) {
        answer.result.fault = RemoteFault::kOther;
        answer.result.message = "the transfer library could not be started";
        return answer;
    }
    // Clears the options of the request before, such as a HEAD's missing body or an upload's
    // callbacks, but keeps the open connection for reuse.
    curl_easy_reset(h);
    const std::string path = "/" + config_.bucket + (key.empty() ? "" : "/" + key);
    SignInput sign;
    sign.method = method;
    sign.path = path;
    sign.query = query;
    sign.headers = headers;
    // The host is signed but not sent from the list below: libcurl writes that header itself from
    // the URL, and the two texts have to agree for the signature to hold.
    sign.headers["host"] = HostOf(config_.endpoint);
    sign.payloadHash = HexOf(Sha256(body));
    sign.headers["x-amz-content-sha256"] = sign.payloadHash;
    if (!body.empty() && !sign.headers.count("content-md5"))
        sign.headers["content-md5"] = Base64Of(Md5Raw(body.data(), body.size()));
    sign.accessKey = config_.accessKey;
    sign.secretKey = config_.secretKey;
    sign.region = config_.region;
    // Read anew for each attempt, so a request repeated after a wait is signed with the current
    // time.
    sign.unixTime = static_cast<std::int64_t>(std::time(nullptr)) + config_.clockSkewSeconds;
    const Signature sig = SignV4(sign);

    struct curl_slist* list = nullptr;
    // Every signed header has to go out with the very value that was signed, or the server
    // computes another signature. libcurl copies each string it is given, so the temporaries may
    // go.
    for (const auto& [k, v] : sign.headers)
        if (k != "host")
            list = curl_slist_append(list, (k + ": " + v).c_str());
    list = curl_slist_append(list, ("x-amz-date: " + sig.amzDate).c_str());
    list = curl_slist_append(list, ("Authorization: " + sig.authorization).c_str());
    // Without a body libcurl would add a form content type the signature does not cover.
    if (body.empty() && !sign.headers.count("content-type"))
        list = curl_slist_append(list, "Content-Type:");
    // Path and query are those given to SignV4 above; a parameter added only to the URL would
    // break the signature.
    std::string url = config_.endpoint + UriEncode(path, true);
    const std::string q = CanonicalQuery(query);
    if (!q.empty())
        url += "?" + q;

    Transfer t;
    t.body = &body;
    t.sink = sink;
    t.handle = h;
    t.headers = &answer.headers;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // Keeps libcurl from using signals for its timeouts, which is needed when several threads run
    // transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    // There is no limit on the whole transfer, so a large object may take as long as it needs.
    // Only one that stays below 1 byte a second for stallSeconds is ended. Redirects are not
    // followed either: a 3xx answer goes to Classify and becomes a fault.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, config_.stallSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        // With the size known, the upload carries a Content-Length; otherwise libcurl would send
        // it in chunked form.
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and does not copy the data, so the body has to outlive the
        // transfer. The explicit size below lets it hold zero bytes and be empty.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method == "HEAD") {
        // Without this libcurl would wait for a body that an answer to HEAD announces by its
        // length but never sends.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.result.http);
    answer.body = std::move(t.received);
    if (rc != CURLE_OK) {
        // A stop by the sink is the caller's wish and gets kOther, so Request does not repeat it.
        // Any other transfer error counts as unreachable and may be tried again.
        if (t.sinkStopped) {
            answer.result.fault = RemoteFault::kOther;
            answer.result.message = "the download was stopped";
        } else {
            answer.result.fault = RemoteFault::kUnreachable;
            answer.result.code = curl_easy_strerror(rc);
            answer.result.message =
                "the off-site server " + config_.endpoint + " cannot be reached: " + answer.result.code;
        }
        // The status may have arrived before the transfer broke. Zero keeps a 200 with half a body
        // from passing for an answer.
        answer.result.http = 0;
        return answer;
    }
    if (auto it = answer.headers.find("etag"); it != answer.headers.end())
        answer.result.etag = Unquote(it->second);
    return answer;
}

// Repeats what may pass by itself: no answer, or a status of 500 and above. Refusals such as 403
// or 404 return at once. There are at most retries + 1 attempts, with growing waits between them:
// retries of 3 give four attempts and waits of 0.5, 1 and 1.5 seconds.
S3Answer S3Remote::Request(const std::string& method, const std::string& key,
                           const std::map<std::string, std::string>& query,
                           const std::map<std::string, std::string>& headers, const std::string& body,
                           const ByteSink* sink) {
    const std::string what = method + " " + (key.empty() ? config_.bucket : key);
    S3Answer answer;
    for (int attempt = 0;; ++attempt) {
        bool delivered = false;
        ByteSink counting;
        // Notes whether any byte of this attempt reached the caller's sink. An error's body never
        // goes there, so a download answered with 503 can still be repeated.
        if (sink)
            counting = [&](const char* d, std::size_t n) {
                delivered = true;
                return (*sink)(d, n);
            };
        answer = Once(method, key, query, headers, body, sink ? &counting : nullptr);
        Classify(answer, what);
        const bool transient = answer.result.fault == RemoteFault::kUnreachable || answer.result.http >= 500;
        // A download whose bytes already went to the sink cannot be taken back.
        if (!transient || delivered || attempt >= config_.retries)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500 * (attempt + 1)));
    }
    return answer;
}

namespace {

// The headers that put a new object under retention; none at all when retainUntil is 0, so a
// bucket without object lock accepts the write.
std::map<std::string, std::string> LockHeaders(const PutOptions& options) {
    std::map<std::string, std::string> h;
    if (options.retainUntil > 0) {
        h["x-amz-object-lock-mode"] = "COMPLIANCE";
        h["x-amz-object-lock-retain-until-date"] = IsoTime(options.retainUntil);
    }
    return h;
}

}  // namespace

RemoteResult S3Remote::Put(const std::string& name, const std::string& body, const PutOptions& options) {
    auto headers = LockHeaders(options);
    if (options.createOnly)
        headers["if-none-match"] = "*";
    // Lets the server check the bytes it received; S3 also asks for a checksum on writes with
    // retention. Once adds this header only to bodies that are not empty, so it is set here to
    // cover an empty object too.
    headers["content-md5"] = Base64Of(Md5Raw(body.data(), body.size()));
    S3Answer a = Request("PUT", KeyOf(name), {}, headers, body);
    return a.result;
}

RemoteResult S3Remote::PutChunks(const std::string& name, const ChunkSource& source,
                                 const PutOptions& options) {
    const std::string key = KeyOf(name);
    // Create-only is decided here by a HEAD before anything is uploaded, while Put leaves it to
    // the server's If-None-Match. Only a clear kNotFound lets the upload begin; any other failure
    // goes back to the caller.
    if (options.createOnly) {
        RemoteObject existing;
        RemoteResult head = Head(name, existing);
        if (head.ok()) {
            head.fault = RemoteFault::kExists;
            head.message = "PUT " + key + ": already on the off-site copy";
            return head;
        }
        if (head.fault != RemoteFault::kNotFound)
            return head;
    }
    // Retention is given when the upload begins, since it belongs to the finished object; the
    // parts carry no lock headers.
    S3Answer begin = Request("POST", key, {{"uploads", ""}}, LockHeaders(options), "");
    if (!begin.result.ok())
        return begin.result;
    const std::string uploadId = XmlValue(begin.body, "UploadId");
    if (uploadId.empty()) {
        begin.result.fault = RemoteFault::kOther;
        begin.result.message = "PUT " + key + ": the server began no upload in parts";
        return begin.result;
    }
    // Drops the parts already stored, which would otherwise go on taking up space unseen by a
    // listing of objects. The result of the DELETE is ignored so that the caller gets the first
    // cause.
    auto abort = [&](RemoteResult failure) {
        Request("DELETE", key, {{"uploadId", uploadId}}, {}, "");
        return failure;
    };
    std::string parts;
    std::string chunk;
    std::string error;
    // The source may end in two ways: with false beside its last chunk, or with false and an empty
    // chunk afterwards. A body of 40 MiB in chunks of 16 gives parts of 16, 16 and 8 either way,
    // and no empty fourth part. Part numbers start at 1, as S3 requires.
    for (int number = 1;; ++number) {
        chunk.clear();
        const bool more = source(chunk, error);
        // Tested before the chunk is used: a source that failed must never lead to a completed
        // object with part of its content.
        if (!error.empty()) {
            RemoteResult failed;
            failed.fault = RemoteFault::kOther;
            failed.message = error;
            return abort(failed);
        }
        if (chunk.empty() && !more)
            break;
        S3Answer part =
            Request("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}}, {}, chunk);
        if (!part.result.ok())
            return abort(part.result);
        // The completion has to name each part by the ETag the server gave for it. Once took the
        // quotes off, so they are put back here.
        parts += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>\"" + part.result.etag +
                 "\"</ETag></Part>";
        if (!more)
            break;
    }
    const std::string xml = "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>";
    S3Answer done =
        Request("POST", key, {{"uploadId", uploadId}}, {{"content-type", "application/xml"}}, xml);
    // The answer to a completion can be an error inside a success.
    if (done.result.ok() && done.body.find("<Error>") != std::string::npos) {
        done.result.code = XmlValue(done.body, "Code");
        // The answer's real status was a 2xx, so Request took it for a success. An error status
        // makes Classify set a fault even if the error holds no code.
        done.result.http = 500;
        Classify(done, "PUT " + key);
    }
    if (!done.result.ok())
        return abort(done.result);
    // Some servers answer the completion without the object's ETag: the HEAD gives it.
    RemoteObject object;
    RemoteResult head = Head(name, object);
    if (!head.ok())
        return head;
    head.etag = object.etag;
    return head;
}

RemoteResult S3Remote::Get(const std::string& name, const ByteSink& sink) {
    return Request("GET", KeyOf(name), {}, {}, "", &sink).result;
}

// Fills `object` only on success. The size comes from Content-Length, which on a HEAD tells the
// length of the object although no body follows.
RemoteResult S3Remote::Head(const std::string& name, RemoteObject& object) {
    S3Answer a = Request("HEAD", KeyOf(name), {}, {}, "");
    if (a.result.ok()) {
        object.name = name;
        object.etag = a.result.etag;
        if (auto it = a.headers.find("content-length"); it != a.headers.end())
            object.size = std::stoull(it->second);
    }
    return a.result;
}

// Reads page after page, each asked for with the token of the one before. When a later page fails,
// `objects` still holds the earlier ones, so the result has to be checked before the list is used.
RemoteResult S3Remote::List(const std::string& prefix, std::vector<RemoteObject>& objects) {
    objects.clear();
    const std::string full = KeyOf(prefix);
    // The prefix and its slash: with "backup" this is 7, and "backup/data/ab" becomes "data/ab",
    // the name that Get and Delete take.
    const std::size_t strip = config_.prefix.empty() ? 0 : config_.prefix.size() + 1;
    std::string token;
    for (;;) {
        std::map<std::string, std::string> q = {{"list-type", "2"}, {"prefix", full}};
        if (!token.empty())
            q["continuation-token"] = token;
        S3Answer a = Request("GET", "", q, {}, "");
        if (!a.result.ok())
            return a.result;
        for (std::size_t at = a.body.find("<Contents>"); at != std::string::npos;
             at = a.body.find("<Contents>", at + 1)) {
            const auto end = a.body.find("</Contents>", at);
            const std::string entry = a.body.substr(at, end - at);
            RemoteObject o;
            const std::string k = XmlValue(entry, "Key");
            o.name = k.size() >= strip ? k.substr(strip) : k;
            // Listings carry the ETag's quotes as entities: &quot;abc&quot; is unescaped by
            // XmlValue and then unquoted to abc, the same form Once takes from the header, so the
            // two can be compared.
            o.etag = Unquote(XmlValue(entry, "ETag"));
            const std::string size = XmlValue(entry, "Size");
            o.size = size.empty() ? 0 : std::stoull(size);
            objects.push_back(std::move(o));
        }
        if (XmlValue(a.body, "IsTruncated") != "true")
            return a.result;
        token = XmlValue(a.body, "NextContinuationToken");
        if (token.empty())
            return a.result;
    }
}

// In a bucket with versioning this only puts a delete marker over the object, and its versions
// remain. DeleteVersion is what removes one of them.
RemoteResult S3Remote::Delete(const std::string& name) {
    return Request("DELETE", KeyOf(name), {}, {}, "").result;
}

RemoteResult S3Remote::ListVersions(const std::string& prefix, std::vector<RemoteVersion>& versions) {
    versions.clear();
    const std::string full = KeyOf(prefix);
    const std::size_t strip = config_.prefix.empty() ? 0 : config_.prefix.size() + 1;
    // A page can end in the middle of one object's versions, so the place to go on from is a key
    // together with a version id.
    std::string keyMarker, versionMarker;
    for (;;) {
        std::map<std::string, std::string> q = {{"versions", ""}, {"prefix", full}};
        if (!keyMarker.empty())
            q["key-marker"] = keyMarker;
        if (!versionMarker.empty())
            q["version-id-marker"] = versionMarker;
        S3Answer a = Request("GET", "", q, {}, "");
        if (!a.result.ok())
            return a.result;
        // Versions and delete markers come interleaved in the server's order (newest first per key),
        // which is the order a reader needs: take them as they stand.
        for (std::size_t at = 0;;) {
            const auto version = a.body.find("<Version>", at);
            const auto marker = a.body.find("<DeleteMarker>", at);
            // npos is the largest value, so the minimum picks whichever tag comes next, also when
            // one kind has run out; it is npos only when neither is left.
            const auto start = std::min(version, marker);
            if (start == std::string::npos)
                break;
            const bool isMarker = start == marker;
            const std::string close = isMarker ? "</DeleteMarker>" : "</Version>";
            const auto end = a.body.find(close, start);
            if (end == std::string::npos)
                break;
            const std::string entry = a.body.substr(start, end - start);
            RemoteVersion v;
            const std::string k = XmlValue(entry, "Key");
            v.name = k.size() >= strip ? k.substr(strip) : k;
            v.versionId = XmlValue(entry, "VersionId");
            v.deleteMarker = isMarker;
            v.latest = XmlValue(entry, "IsLatest") == "true";
            // A delete marker has neither ETag nor size, so these become an empty text and 0.
            v.etag = Unquote(XmlValue(entry, "ETag"));
            const std::string size = XmlValue(entry, "Size");
            v.size = size.empty() ? 0 : std::stoull(size);
            v.modified = XmlValue(entry, "LastModified");
            versions.push_back(std::move(v));
            at = end + close.size();
        }
        if (XmlValue(a.body, "IsTruncated") != "true")
            return a.result;
        keyMarker = XmlValue(a.body, "NextKeyMarker");
        versionMarker = XmlValue(a.body, "NextVersionIdMarker");
        if (keyMarker.empty())
            return a.result;
    }
}

RemoteResult S3Remote::GetVersion(const std::string& name, const std::string& versionId,
                                  const ByteSink& sink) {
    return Request("GET", KeyOf(name), {{"versionId", versionId}}, {}, "", &sink).result;
}

RemoteResult S3Remote::DeleteVersion(const std::string& name, const std::string& versionId) {
    return Request("DELETE", KeyOf(name), {{"versionId", versionId}}, {}, "").result;
}

// Sets the retention of the object as it stands, without sending its data again. In compliance
// mode a date can be moved later but not earlier, and the server refuses an attempt to shorten it.
// Once adds the Content-MD5 that S3 asks for with this call.
RemoteResult S3Remote::ExtendRetention(const std::string& name, std::int64_t retainUntil) {
    const std::string xml =
        "<Retention xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Mode>COMPLIANCE</Mode>"
        "<RetainUntilDate>" +
        IsoTime(retainUntil) + "</RetainUntilDate></Retention>";
    return Request("PUT", KeyOf(name), {{"retention", ""}}, {{"content-type", "application/xml"}}, xml)
        .result;
}

RemoteResult S3Remote::AbortOpenUploads(int& count) {
    count = 0;
    // Ends in a slash so that uploads below a neighbouring prefix that merely begins with the same
    // letters are left alone.
    const std::string prefix = config_.prefix.empty() ? "" : config_.prefix + "/";
    S3Answer a = Request("GET", "", {{"uploads", ""}, {"prefix", prefix}}, {}, "");
    if (!a.result.ok())
        return a.result;
    for (std::size_t at = a.body.find("<Upload>"); at != std::string::npos;
         at = a.body.find("<Upload>", at + 1)) {
        const auto end = a.body.find("</Upload>", at);
        const std::string entry = a.body.substr(at, end - at);
        const std::string key = XmlValue(entry, "Key");
        const std::string id = XmlValue(entry, "UploadId");
        if (key.empty() || id.empty())
            continue;
        // The key from the listing is already complete, so it goes to Request without KeyOf, which
        // would add the prefix a second time.
        S3Answer gone = Request("DELETE", key, {{"uploadId", id}}, {}, "");
        if (!gone.result.ok() && gone.result.fault != RemoteFault::kNotFound)
            return gone.result;
        ++count;
    }
    return a.result;
}

// Asks for a listing of at most one object, which needs the server, the bucket and the keys all to
// be good. A copy that is still empty passes too.
RemoteResult S3Remote::Probe() {
    return Request("GET", "", {{"list-type", "2"}, {"max-keys", "1"}, {"prefix", KeyOf("")}}, {}, "").result;
}

// objectLock takes effect only on a bucket created by this call. One that exists already is left
// as it is, and the result is then that of listing it.
RemoteResult S3Remote::CreateBucket(bool objectLock) {
    std::map<std::string, std::string> h;
    if (objectLock)
        h["x-amz-bucket-object-lock-enabled"] = "true";
    S3Answer a = Request("PUT", "", {}, h, "");
    if (a.result.code == "BucketAlreadyOwnedByYou" || a.result.code == "BucketAlreadyExists") {
        // Ours if we can list it.
        return Probe();
    }
    return a.result;
}

}  // namespace ark::offsite
