// The fake service's answers: one handler per request kind.

#include <algorithm>
#include <cstdio>
#include <string>

#include "fake_impl.h"

namespace lumbrin::fake {

void FakeGallery::Impl::onTimeline(const httplib::Request& req, httplib::Response& res) {
  // begin records the request and fixes when the answer is due; a status fault then answers before
  // the cookie is even looked at.
  begin(RequestKind::Timeline, req);
  const auto fault = takeFault(RequestKind::Timeline, {});
  if (answerStatusFault(res, fault)) return;
  std::string body;
  if (!cookieValid(req)) {
    // The login failure is carried in the JSON with HTTP 200, as a real answer of this kind would
    // be.
    body = R"({"code":401,"info":"login"})";
  } else {
    std::string custom;
    {
      std::lock_guard lock(mutex);
      custom = timelineOverride;
    }
    // The override replaces the whole body verbatim, and the malformed fault below still halves
    // it.
    if (!custom.empty()) {
      body = std::move(custom);
    } else {
      body = R"({"code":0,"data":{"days":[)";
      for (std::size_t i = 0; i < days.size(); ++i) {
        if (i) body += ",";
        // With two days holding 3 and 1 pictures, this gives
        // {"code":0,"data":{"days":[{"day":…,"count":3},{"day":…,"count":1}]}}.
        body += "{\"day\":\"" + days[i] + "\",\"count\":" + std::to_string(byDay[days[i]].size()) + "}";
      }
      body += "]}}";
    }
  }
  // A 40-byte body is cut to 20 bytes, leaving JSON that fails to parse.
  if (fault && fault->malformed) body.resize(body.size() / 2);
  send(res, std::move(body), "application/json;charset=UTF-8", fault);
}

void FakeGallery::Impl::onGalleries(const httplib::Request& req, httplib::Response& res) {
  begin(RequestKind::Galleries, req);
  const std::string day = req.get_param_value("startDate");
  const auto fault = takeFault(RequestKind::Galleries, {});
  if (answerStatusFault(res, fault)) return;
  std::string body;
  if (!cookieValid(req)) {
    body = R"({"code":401,"info":"login"})";
  } else {
    // A missing or unparsable pageNum means page 0.
    long pageNum = ParseLong(req.get_param_value("pageNum"), 0, 0, 1L << 30);
    switch (paging.load()) {
      case FakeGallery::Paging::FromZero:
        break;
      case FakeGallery::Paging::FromOne:
        // With FromOne, the client's page 1 becomes index 0, and page 0 is also served as index 0,
        // so both return the first page.
        pageNum = pageNum > 0 ? pageNum - 1 : 0;
        break;
      case FakeGallery::Paging::Ignored:
        pageNum = 0;
        break;
    }
    const long pageSize = ParseLong(req.get_param_value("pageSize"), 30, 1, 1000);
    // The repeat mode ignores the day and the paging: every page lists the same entries, rep0 to
    // rep(repeat-1), with total equal to repeat.
    if (const int repeat = dayPageRepeat.load(); repeat > 0) {
      body = R"({"code":0,"data":{"total":)" + std::to_string(repeat) + R"(,"galleries":[)";
      for (int k = 0; k < repeat; ++k) {
        const std::string id = "rep" + std::to_string(k);
        body += (k ? ",{\"id\":\"" : "{\"id\":\"") + id + "\",\"fileName\":\"" + id +
                ".jpg\",\"size\":1000,\"bigThumbnailInfo\":{\"data\":\"https://thumb.invalid/" + id +
                ".jpg\"}}";
      }
      body += "]}}";
      send(res, std::move(body), "application/json;charset=UTF-8", fault);
      return;
    }
    std::vector<std::size_t> listed;
    if (const auto it = byDay.find(day); it != byDay.end()) {
      // The unlisted set is guarded by mutex, while byDay is fixed after construction and is read
      // outside the lock.
      std::lock_guard lock(mutex);
      for (const std::size_t index : it->second) {
        if (unlisted.count(pictures[index].id) == 0) listed.push_back(index);
      }
    }
    // The total counts only the listed pictures, so hiding an id lowers it.
    const std::size_t total = listed.size();
    body = R"({"code":0,"data":{"total":)" + std::to_string(total) + R"(,"galleries":[)";
    // Page 2 with pageSize 30 covers entries 60 to 89; a page past the end gives an empty list but
    // still reports the total.
    const std::size_t first = static_cast<std::size_t>(pageNum) * static_cast<std::size_t>(pageSize);
    for (std::size_t k = first; k < total && k < first + static_cast<std::size_t>(pageSize); ++k) {
      const FakePicture& p = pictures[listed[k]];
      if (k != first) body += ",";
      // The sha1 key is left out when sha1Of returns empty.
      const std::string sha1 = sha1Of(p);
      // With idsAsNumbers, an all-digit id goes out unquoted, as 123 rather than "123"; other ids
      // stay JSON strings.
      const bool asNumber =
          options.idsAsNumbers && !p.id.empty() && p.id.find_first_not_of("0123456789") == std::string::npos;
      body += "{\"id\":" + (asNumber ? p.id : JsonString(p.id)) + ",\"fileName\":" + JsonString(p.fileName) +
              ",\"size\":" + std::to_string(p.size) + (sha1.empty() ? "" : ",\"sha1\":\"" + sha1 + "\"") +
              ",\"bigThumbnailInfo\":{\"data\":" + JsonString(p.thumbnail) + "}}";
    }
    body += "]}}";
  }
  if (fault && fault->malformed) body.resize(body.size() / 2);
  send(res, std::move(body), "application/json;charset=UTF-8", fault);
}

void FakeGallery::Impl::onStorage(const httplib::Request& req, httplib::Response& res) {
  begin(RequestKind::Storage, req);
  const std::string id = req.get_param_value("id");
  // The id is passed so that a fault limited to one picture (onlyId) matches only its requests.
  const auto fault = takeFault(RequestKind::Storage, id);
  if (answerStatusFault(res, fault)) return;
  std::string body;
  if (!cookieValid(req)) {
    body = R"({"code":401,"info":"login"})";
  } else if (!byId.count(id)) {
    body = R"({"code":404,"info":"no such picture"})";
  } else if (fault && fault->noUrl) {
    body = R"({"code":0,"data":{"expire":600}})";
  } else {
    // The caller's callBack value is carried on as callback, which onWrapped uses as the JSONP
    // function name.
    const std::string link =
        baseUrl() + "/dl?a=1&b=2&c=3&callback=" + req.get_param_value("callBack") + "&id=" + id;
    body = R"({"code":0,"data":{"url":)" + JsonString(link) + "}}";
  }
  if (fault && fault->malformed) body.resize(body.size() / 2);
  send(res, std::move(body), "application/json;charset=UTF-8", fault);
}

void FakeGallery::Impl::onWrapped(const httplib::Request& req, httplib::Response& res) {
  begin(RequestKind::Wrapped, req);
  const std::string id = req.get_param_value("id");
  const auto fault = takeFault(RequestKind::Wrapped, id);
  if (answerStatusFault(res, fault)) return;
  std::string name = req.get_param_value("callback");
  std::string json;
  if (!byId.count(id)) {
    json = R"({"code":404})";
  } else if (fault && fault->noUrl) {
    json = "{\"meta\":" + JsonString(metaOf(id)) + "}";
  } else {
    // The url names the picture by its hex id, and meta is the value onFile later expects in the
    // POST body.
    json = "{\"url\":" + JsonString(baseUrl() + "/file/" + Hex(id)) + ",\"meta\":" + JsonString(metaOf(id)) +
           "}";
  }
  // Only the function name changes; the JSON inside stays valid, so a client must notice the name
  // mismatch.
  if (fault && fault->malformed) name = "jsonp_other_cb";
  send(res, name + "(" + json + ")", "application/javascript;charset=UTF-8", fault);
}

void FakeGallery::Impl::onFile(const httplib::Request& req, httplib::Response& res) {
  begin(RequestKind::File, req);
  // The route's capture is the hex id; a capture that will not unhex leaves id empty and ends in
  // 404 after the fault check.
  const auto id = Unhex(req.matches.size() > 1 ? req.matches[1].str() : std::string());
  const auto fault = takeFault(RequestKind::File, id.value_or(std::string()));
  if (answerStatusFault(res, fault)) return;
  const auto it = id ? byId.find(*id) : byId.end();
  if (it == byId.end()) {
    res.status = 404;
    res.set_content(R"({"code":404})", "application/json");
    return;
  }
  // The body must be exactly "meta=" followed by this id's meta; any extra form field gives 403.
  if (req.body != "meta=" + metaOf(*id)) {
    res.status = 403;
    res.set_content(R"({"code":403,"info":"bad meta"})", "application/json");
    return;
  }
  const FakePicture& p = pictures[it->second];
  const std::uint64_t key = contentKey(p.id);
  const std::uint64_t size = p.size;
  // With an encoding set, the whole picture is built in memory and sent through send, so its cut
  // and stall faults apply to the encoded bytes.
  if (!encodingFor(true).empty()) {
    // Encoded whole, then sent like an answer (cut and stall faults apply).
    std::string bytes(static_cast<std::size_t>(size), '\0');
    fill(key, p, 0, bytes.size(), bytes.data());
    // Flips the middle byte before encoding, so the data still decodes but its content is wrong.
    if (fault && fault->malformed && !bytes.empty())
      bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
    send(res, std::move(bytes), p.contentType, fault, true);
    return;
  }
  const bool cut = fault && (fault->truncate || fault->resetMidBody);
  const int stall = fault ? fault->stallMs : 0;
  const bool alter = fault && fault->malformed;
  if (fault && fault->cutAnnounced) {
    // Content-Length announces only half, so the answer is complete and well formed yet short: a
    // 160000-byte picture arrives as 80000 bytes.
    const std::uint64_t shortSize = size / 2;
    res.set_content_provider(
        static_cast<std::size_t>(shortSize), p.contentType,
        [this, &p, key, shortSize](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          char buf[64 * 1024];
          const auto count =
              static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, shortSize - offset));
          fill(key, p, offset, count, buf);
          return sink.write(buf, count);
        });
    return;
  }
  if (fault && fault->trickleMs > 0) {
    const int every = fault->trickleMs;
    res.set_content_provider(
        static_cast<std::size_t>(size), p.contentType,
        [this, &p, key, every](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Every byte after the first waits `every` ms, so a 1000-byte picture at 10 ms takes
          // about 10 s; a stop aborts the connection.
          if (offset > 0 && !pause(every)) return false;
          char byte = 0;
          fill(key, p, offset, 1, &byte);
          return sink.write(&byte, 1);
        });
    return;
  }
  const std::uint64_t half = size / 2;
  res.set_content_provider(static_cast<std::size_t>(size), p.contentType,
                           [this, &p, key, size, half, cut, stall, alter, stalled = false](
                               std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
                             std::uint64_t end = std::min<std::uint64_t>(size, offset + 64 * 1024);
                             if (cut || stall > 0) {
                               // Clipping at half makes the cut or stall land exactly at the
                               // midpoint: for 100000 bytes, the first write is bytes 0 to 50000
                               // rather than 65536.
                               if (offset < half) {
                                 end = std::min(end, half);
                               } else if (cut) {
                                 // Returning false makes the library drop the connection mid-body.
                                 return false;
                               } else if (!stalled) {
                                 stalled = true;
                                 if (!pause(stall)) return false;
                               }
                             }
                             char buf[64 * 1024];
                             const auto count = static_cast<std::size_t>(end - offset);
                             fill(key, p, offset, count, buf);
                             // Only the first chunk is altered, at its middle: byte 32768 of a
                             // 100000-byte picture, or byte 25000 when a cut or stall clips that
                             // chunk to 50000.
                             if (alter && offset == 0 && count > 0)
                               buf[count / 2] = static_cast<char>(~buf[count / 2]);
                             return sink.write(buf, count);
                           });
}

void FakeGallery::Impl::nameThumbnails(const std::string& base) {
  // Only the pictures this server answers for get addresses under base; the others keep the
  // thumbnail value they already had.
  for (const std::size_t i : servedThumbnails)
    pictures[i].thumbnail = base + "/thumb/" + Hex(pictures[i].id) + ".bmp";
}

// A 96 x 72 picture in 24-bit BMP (which every image reader takes without a
// codec): a checkerboard in two colours drawn from the id.
void FakeGallery::Impl::onThumbnail(const httplib::Request& req, httplib::Response& res) {
  begin(RequestKind::Thumbnail, req);
  const auto id = Unhex(req.matches.size() > 1 ? req.matches[1].str() : std::string());
  const auto fault = takeFault(RequestKind::Thumbnail, id.value_or(std::string()));
  if (answerStatusFault(res, fault)) return;
  // An unknown id gives 404 before the cookie check, and a bad cookie then gives a plain 403
  // rather than the JSON 401 of the other handlers.
  if (!id || !byId.count(*id)) {
    res.status = 404;
    res.set_content(R"({"code":404})", "application/json");
    return;
  }
  if (!cookieValid(req)) {
    res.status = 403;
    res.set_content(R"({"code":403,"info":"login"})", "application/json");
    return;
  }
  // 96 pixels at 3 bytes each make a 288-byte row, a multiple of 4, so BMP rows need no padding;
  // the pixels take 20736 bytes and the file 20790.
  constexpr std::uint32_t kWidth = 96, kHeight = 72, kRow = kWidth * 3, kPixels = kRow * kHeight;
  std::string bmp(54 + kPixels, '\0');
  const auto put32 = [&bmp](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bmp[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  // The file size goes at offset 2, the pixel data offset 54 at 10, and the 40-byte info header
  // size at 14.
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, kWidth);
  put32(22, kHeight);
  // The compression field at 30 stays zero, meaning uncompressed pixels.
  put32(26, 1 | (24u << 16));  // planes, bits per pixel
  put32(34, kPixels);
  const std::uint64_t hash = HashText(options.seed, *id);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // The checkerboard squares are 12 pixels wide, giving 8 by 6 squares.
      const bool dark = ((x / 12) + (y / 12)) % 2 == 0;
      // The two colours come from the hash's low 24 bits and from bits 24 to 47, each written low
      // byte first into the pixel's three bytes.
      const std::uint64_t colour = dark ? hash : hash >> 24;
      char* px = &bmp[54 + y * kRow + x * 3];
      for (int c = 0; c < 3; ++c) px[c] = static_cast<char>((colour >> (8 * c)) & 0xff);
    }
  }
  // Keeps only the signature and part of the header, while the size field still claims 20790
  // bytes.
  if (fault && fault->malformed) bmp.resize(20);
  send(res, std::move(bmp), "image/bmp", fault);
}

void FakeGallery::Impl::install(httplib::Server& s) {
  // Routes are registered before the ".*" catch-alls below, which would otherwise take every
  // request.
  s.Get("/gallery/user/timeline", [this](const auto& req, auto& res) { onTimeline(req, res); });
  s.Get("/gallery/user/galleries", [this](const auto& req, auto& res) { onGalleries(req, res); });
  s.Get("/gallery/storage", [this](const auto& req, auto& res) { onStorage(req, res); });
  s.Get("/dl", [this](const auto& req, auto& res) { onWrapped(req, res); });
  s.Post(R"(/file/([0-9a-fA-F]*))", [this](const auto& req, auto& res) { onFile(req, res); });
  s.Get(R"(/thumb/([0-9a-fA-F]*)\.bmp)", [this](const auto& req, auto& res) { onThumbnail(req, res); });
  const auto other = [this](const httplib::Request& req, httplib::Response& res) {
    // Unknown paths are still recorded, so they show in the records and count towards an expiry
    // planned for any kind.
    begin(RequestKind::Other, req);
    res.status = 404;
    res.set_content("<html><body>not found</body></html>", "text/html");
  };
  s.Get(".*", other);
  s.Post(".*", other);
  s.Put(".*", other);
  s.Delete(".*", other);
  s.Options(".*", other);
  // Runs after each handler, on its thread, so holdAnswer delays writing the answer until begin's
  // due time.
  s.set_post_routing_handler([this](const httplib::Request&, httplib::Response&) { holdAnswer(); });
  // The logger runs once an answer is out, which is why a planned outage starts only after the
  // counted answer.
  s.set_logger([this](const httplib::Request&, const httplib::Response&) { answered(); });
  s.set_payload_max_length(4u << 20);
  // Keep-alive is clamped to at least one request per connection.
  s.set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, options.keepAliveMaxCount)));
  s.set_keep_alive_timeout(5);
  s.set_tcp_nodelay(true);  // headers and body go out in two writes; no 40 ms Nagle wait
  // Generous: clients under sanitizers are slow, and stop() ends connections itself.
  s.set_read_timeout(30, 0);
  s.set_write_timeout(30, 0);
  // The library listens with a backlog of 5, which a burst of ten downloaders
  // (or a slow accept loop) overflows; listening again raises it.
  s.set_socket_options([this](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Only the first socket passed here is kept as listenSocket; later calls leave it unchanged.
    if (listenSocket < 0) listenSocket = sock;
  });
}

}  // namespace lumbrin::fake
