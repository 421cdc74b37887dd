# Written by scripts/dist (make dist) from tolvane-launcher-0.1.0-macos-universal.tar.gz; do not edit.
class TolvaneLauncher < Formula
  desc "Native messaging host that starts and stops the local tolvane server"
  homepage "https://github.com/tolvane/tolvane-launcher"
  url "https://github.com/tolvane/tolvane-launcher/releases/download/v0.1.0/tolvane-launcher-0.1.0-macos-universal.tar.gz"
  sha256 "238d25cc47f5e77792630cc1f849e49255f99c691166169d4617ee5a158cf45c"
  version "0.1.0"
  license "MIT"

  depends_on :macos

  def install
    # The installer copies the launcher from beside itself: both go in bin.
    bin.install "tolvane-launcher", "tolvane-install-host", "tolvane-nm"
    pkgshare.install "example"
    doc.install "README.md"
  end

  def caveats
    <<~EOS
      Put the launcher beside your server (a folder holding server.py or
      tolvane-server, outside Desktop, Documents and Downloads) and register it:
        tolvane-install-host --into <your launcher folder> --extension-id <your extension ID>
    EOS
  end

  test do
    assert_match version.to_s, shell_output("#{bin}/tolvane-launcher --version")
    assert_match version.to_s, shell_output("#{bin}/tolvane-install-host --version")
  end
end
