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
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
    const cv::Mat input = cv::imread(args["-i"], cv::IMREAD_COLOR);
    if (input.empty()) return 3;
    const int scale = std::stoi(args["-s"]);
    cv::Mat enlarged;
    cv::resize(input, enlarged, cv::Size(), scale, scale, cv::INTER_NEAREST);
    if (!cv::imwrite(args["-o"], enlarged, {cv::IMWRITE_PNG_COMPRESSION, 1})) return 4;
  } else if (output == "garbage") {
    std::ofstream(args["-o"]) << "not a picture";
  }
  return conf["exit"].empty() ? 0 : std::stoi(conf["exit"]);
}
