// A stand-in for the Upscayl command-line engine, built by the test suite.
//
// It takes the engine's arguments (-i input -o output -n model -s scale -m
// models) and behaves as the file "fake-engine.conf" in the models folder
// says, one "key=value" per line:
//   record=<path>       append the arguments, one per line, then a blank line
//   pid_file=<path>     write the process id there first
//   output=png|garbage|none  what it leaves at the output path (png: the
//                       input enlarged by the scale, nearest neighbour)
//   exit=<n>            its exit status (default 0)
//   stderr=<text>       written to standard error (\n for a line break)
//   stderr_hex=<hex>    raw bytes written to standard error
//   stderr_repeat=<n>   how often the standard error text is written
//   stdout=<text>       written to standard output
//   sleep_ms=<n>        wait before writing the output
//   ignore_term=1       SIGTERM is ignored
// It reads and writes PNG through libpng alone, so it starts quickly.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

namespace {

std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  std::map<std::string, std::string> conf;
  std::ifstream file(args["-m"] + "/fake-engine.conf");
  for (std::string line; std::getline(file, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) conf[line.substr(0, equals)] = line.substr(equals + 1);
  }
  if (conf["ignore_term"] == "1") ::signal(SIGTERM, SIG_IGN);
  if (!conf["pid_file"].empty()) std::ofstream(conf["pid_file"]) << ::getpid() << '\n';
  if (!conf["record"].empty()) {
    std::ofstream record(conf["record"], std::ios::app);
    for (int i = 0; i < argc; ++i) record << argv[i] << '\n';
    record << '\n';
  }
  if (!conf["stdout"].empty()) std::fputs(unescaped(conf["stdout"]).c_str(), stdout);
  std::string error = unescaped(conf["stderr"]) + from_hex(conf["stderr_hex"]);
  const int repeat = conf["stderr_repeat"].empty() ? 1 : std::stoi(conf["stderr_repeat"]);
  for (int i = 0; i < repeat && !error.empty(); ++i) std::fwrite(error.data(), 1, error.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (!conf["sleep_ms"].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(conf["sleep_ms"])));
  const std::string output = conf["output"].empty() ? "png" : conf["output"];
  if (output == "png") {
    png_image input{};
    input.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&input, args["-i"].c_str()) == 0) return 3;
    input.format = PNG_FORMAT_BGR;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(input));
    if (png_image_finish_read(&input, nullptr, pixels.data(), 0, nullptr) == 0) return 3;
    const unsigned scale = static_cast<unsigned>(std::stoi(args["-s"]));
    png_image enlarged{};
    enlarged.version = PNG_IMAGE_VERSION;
    enlarged.width = input.width * scale;
    enlarged.height = input.height * scale;
    enlarged.format = PNG_FORMAT_BGR;
    enlarged.flags = PNG_IMAGE_FLAG_FAST;
    std::vector<unsigned char> out(PNG_IMAGE_SIZE(enlarged));
    for (png_uint_32 y = 0; y < enlarged.height; ++y) {
      const unsigned char* from = pixels.data() + static_cast<std::size_t>(y / scale) * input.width * 3;
      unsigned char* to = out.data() + static_cast<std::size_t>(y) * enlarged.width * 3;
      for (png_uint_32 x = 0; x < enlarged.width; ++x) std::copy_n(from + (x / scale) * 3, 3, to + x * 3);
    }
    if (png_image_write_to_file(&enlarged, args["-o"].c_str(), 0, out.data(), 0, nullptr) == 0) return 4;
  } else if (output == "garbage") {
    std::ofstream(args["-o"]) << "not a picture";
  }
  return conf["exit"].empty() ? 0 : std::stoi(conf["exit"]);
}
