// Writes the seeds of the fuzz targets (fuzz/seeds/<target>/) from real frames and files:
//
//   fuzz_make_seeds SOURCE_DIR OUT_DIR
//
// com_request, com_reply  every call the reply target can make (com_calls.h), made through a
//                         real proxy against the real RemoteTest object behind HandleRequest,
//                         over a socket pair; each request body and each call's replies are kept
// window_messages         requests and answers as plat win and a window's process make them
// migpipe_request         requests as storage-sim migpipe writes them
// resource_image          the images of the repository's resource files, and one in an ELF file
//
// The seeds of resource_script (resource files of the repository), events_file (the sample
// events file and small variants) and window_serve (the requests of window_messages without
// their first byte, and a few more messages) are files copied or written by hand. The generator is built
// with the fuzz targets (ninja -C build-fuzz fuzz_make_seeds) and run by hand when a format
// changes; the seeds are committed.
#include <elf.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/com_calls.h"
#include "fuzz/com_remote.h"
#include "migration_monitor/migration_request.h"
#include "platform/com/remote/link.h"
#include "platform/com/remote/server.h"
#include "platform/core/fd.h"
#include "platform/core/text.h"
#include "platform/resources/elf_section.h"
#include "platform/resources/image.h"
#include "platform/windows/internal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string gOut;

void Save(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string dir = gOut + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- COM: a recorded conversation ----

struct Recorder {
  std::mutex mutex;
  std::vector<Bytes> requests;  // bodies
  Bytes replies;                // whole frames, as they travelled
};

void Serve(int fd, com::remote::Session* session, Recorder* recorder) {
  com::remote::FrameReader frames;
  for (;;) {
    com::remote::Reader r;
    if (frames.Next(fd, &r) != com::remote::FrameReader::kOk) return;
    Bytes request(r.Remaining());
    com::remote::Reader copy = r;
    copy.Bytes(request.data(), request.size());
    const auto kind = r.Take<std::uint32_t>();
    com::remote::Writer reply;
    if (!r.ok() || !com::remote::HandleRequest(*session, static_cast<com::remote::Request>(kind), r, &reply)) return;
    const Bytes frame = reply.Finish();
    {
      std::lock_guard lock(recorder->mutex);
      recorder->requests.push_back(request);
      recorder->replies.insert(recorder->replies.end(), frame.begin(), frame.end());
    }
    if (!com::remote::SendFrame(fd, reply)) return;
  }
}

template <class T>
ComPtr<T> Import(const std::shared_ptr<com::remote::Link>& link, std::uint64_t id, REFIID iid) {
  ComPtr<T> proxy;
  if (FAILED(com::remote::ImportObject(link, id, iid, proxy.put_void()))) std::abort();
  return proxy;
}

void ComSeeds() {
  fuzz::RegisterRemoteTest();
  ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Attach(NewRemoteTestFactory());
  ComPtr<IUnknown> object;
  if (FAILED(factory->CreateInstance(nullptr, IID_IRemoteTest, object.put_void()))) std::abort();
  std::set<Bytes> requests;
  std::set<Bytes> replies;
  for (int selector = 0; selector < 64; ++selector) {
    com::remote::Session session(1);
    std::uint64_t id;
    session.Export(factory.get(), IID_IClassFactory, &id);
    session.Export(object.get(), IID_IRemoteTest, &id);
    session.Export(object.get(), IID_IDispatch, &id);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    Recorder recorder;
    std::thread server(Serve, ends[1], &session, &recorder);
    {
      auto link = std::make_shared<com::remote::Link>(UniqueFd(ends[0]), 1, std::string());
      fuzz::MakeCall(static_cast<std::uint8_t>(selector), Import<IRemoteTest>(link, 2, IID_IRemoteTest).get(),
                     Import<IDispatch>(link, 3, IID_IDispatch).get(),
                     Import<IClassFactory>(link, 1, IID_IClassFactory).get());
    }
    server.join();
    close(ends[1]);
    session.End();
    for (const Bytes& request : recorder.requests) requests.insert(request);
    // Selectors that make the same call bring the same replies: one seed each.
    if (!replies.insert(recorder.replies).second) continue;
    Bytes reply{static_cast<std::uint8_t>(selector)};
    reply.insert(reply.end(), recorder.replies.begin(), recorder.replies.end());
    Save("com_reply", "call-" + std::to_string(selector), reply);
  }
  int n = 0;
  for (const Bytes& request : requests) Save("com_request", "request-" + std::to_string(n++), request);
}

// ---- the window layer ----

void WindowSeeds() {
  using win::Op;
  using win::Payload;
  const auto save = [](const std::string& name, std::uint8_t direction, const Bytes& body) {
    Bytes seed{direction};
    seed.insert(seed.end(), body.begin(), body.end());
    Save("window_messages", name, seed);
  };
  win::Request list;
  list.op = Op::kList;
  save("request-list", 0, win::EncodeRequest(list));
  win::Request text;
  text.op = Op::kSend;
  text.hwnd = 0x3039000000001;
  text.message = WM_SETTEXT;
  text.payload = Payload::kSetText;
  const std::u16string caption = u"Status";
  text.data.assign(reinterpret_cast<const std::uint8_t*>(caption.data()),
                   reinterpret_cast<const std::uint8_t*>(caption.data() + caption.size()));
  save("request-settext", 0, win::EncodeRequest(text));
  win::Request copy = text;
  copy.message = WM_COPYDATA;
  copy.payload = Payload::kCopyData;
  copy.dwData = 1;
  MigrationRequest query{};
  std::memcpy(query.szPoolName, u"Pool1", 12);
  copy.data.assign(reinterpret_cast<const std::uint8_t*>(&query), reinterpret_cast<const std::uint8_t*>(&query) + 128);
  save("request-copydata", 0, win::EncodeRequest(copy));
  win::Request command;
  command.op = Op::kPost;
  command.hwnd = 0x3039000000001;
  command.message = WM_COMMAND;
  command.wParam = 1000;
  save("request-command", 0, win::EncodeRequest(command));
  win::Request item;
  item.op = Op::kItem;
  item.hwnd = 0x3039000000001;
  item.id = 1014;
  save("request-item", 0, win::EncodeRequest(item));

  win::Response windows;
  WindowInfo info;
  info.hwnd = reinterpret_cast<HWND>(0x3039000000001);
  info.processId = 12345;
  info.visible = info.enabled = true;
  info.className = u"#32770";
  info.text = u"Shiftwatch";
  windows.windows = {info, info};
  save("answer-list", 1, win::EncodeResponse(windows));
  win::Response menus;
  menus.menus = {{0, "system", 0, 0xF060, 0, u"&Close"}, {1, "popup", 1, 32776, 1, u"Show Status"}};
  save("answer-menus", 1, win::EncodeResponse(menus));
  win::Response gotText;
  gotText.text = u"Disk 3";
  gotText.result = 6;
  save("answer-text", 1, win::EncodeResponse(gotText));
  win::Response failed;
  failed.error = ERROR_INVALID_WINDOW_HANDLE;
  save("answer-failure", 1, win::EncodeResponse(failed));
}

// ---- MigPipe ----

Bytes Record(const MigrationRequest& request, std::size_t size) {
  Bytes bytes(size, 0xEE);
  std::memcpy(bytes.data(), &request, std::min(size, sizeof request));
  return bytes;
}

void MigPipeSeeds() {
  MigrationRequest request{};
  std::memcpy(request.szPoolName, u"Pool1", 12);
  request.nTaskCount = 3;
  request.anSourceDisk[0] = 1, request.anSourceDisk[1] = 2, request.anSourceDisk[2] = 3;
  request.nTargetDisk = 4;
  request.bRemoveSource = 1;
  Save("migpipe_request", "three-tasks", Record(request, sizeof request));
  MigrationRequest status = request;
  std::memcpy(status.szServerName, u"server", 14);
  status.nTaskCount = 1;
  status.nStatusTotalKB = 1048576;
  status.bStatusRequested = 1;
  Save("migpipe_request", "status", Record(status, sizeof status));
  MigrationRequest full = request;
  for (auto& c : full.szPoolName) c = u'P';
  for (auto& c : full.szServerName) c = u'S';
  full.nTaskCount = kMaxTasks;
  for (int i = 0; i < kMaxTasks; ++i) full.anSourceDisk[i] = i + 1;
  Save("migpipe_request", "full-names-twelve-tasks", Record(full, sizeof full));
  Save("migpipe_request", "short", Record(request, 130));
  // A longer message: the identification query of the same pool after the record.
  Bytes longer = Record(request, sizeof request);
  longer.insert(longer.end(), reinterpret_cast<const std::uint8_t*>(&request),
                reinterpret_cast<const std::uint8_t*>(&request) + 128);
  Save("migpipe_request", "with-query", longer);
}

// ---- resource images ----

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A 64-bit ELF file with a section-name table and the resource section only: what
// ReadElfSection reads of a program.
Bytes ElfWith(const Bytes& section) {
  const std::string names = std::string("\0.shstrtab\0", 11) + std::string(res::kResourceSection) + '\0';
  Bytes file(sizeof(Elf64_Ehdr), 0);
  const auto namesAt = file.size();
  file.insert(file.end(), names.begin(), names.end());
  const auto sectionAt = file.size();
  file.insert(file.end(), section.begin(), section.end());
  while (file.size() % 8 != 0) file.push_back(0);
  const auto headersAt = file.size();
  Elf64_Shdr headers[3] = {};
  headers[1].sh_name = 1;
  headers[1].sh_type = SHT_STRTAB;
  headers[1].sh_offset = namesAt;
  headers[1].sh_size = names.size();
  headers[2].sh_name = 11;
  headers[2].sh_type = SHT_PROGBITS;
  headers[2].sh_offset = sectionAt;
  headers[2].sh_size = section.size();
  file.insert(file.end(), reinterpret_cast<std::uint8_t*>(headers), reinterpret_cast<std::uint8_t*>(headers + 3));
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof header;
  header.e_shoff = headersAt;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 3;
  header.e_shstrndx = 1;
  std::memcpy(file.data(), &header, sizeof header);
  return file;
}

void ResourceSeeds(const std::string& source) {
  const char* files[] = {"migration_monitor/resources/Shiftwatch.resources",
                         "alert_server/resources/Postwarden.resources",
                         "platform/com/remote/tests/remote_test.resources",
                         "platform/windows/testdata/win_test.resources", "platform/resources/testdata/probe.resources"};
  for (const char* file : files) {
    res::Script script;
    std::string error;
    if (!res::ParseScript(ReadFile(source + "/" + file), &script, &error)) {
      std::fprintf(stderr, "%s: %s\n", file, error.c_str());
      std::exit(1);
    }
    script.iconFiles.clear();  // the icons' PNG bytes are no resource reader's business
    Bytes image;
    if (!res::BuildImage(script, &image, &error)) std::exit(1);
    std::string name = file;
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    Save("resource_image", name, image);
    if (name == "probe") Save("resource_image", "probe-in-elf", ElfWith(image));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_make_seeds SOURCE_DIR OUT_DIR\n");
    return 2;
  }
  gOut = argv[2];
  mkdir(gOut.c_str(), 0755);
  WindowSeeds();
  MigPipeSeeds();
  ResourceSeeds(argv[1]);
  ComSeeds();
  return 0;
}
