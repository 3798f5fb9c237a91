// Stand-ins for the Forge installer, run as "java -jar <jar> --installServer"
// in a server folder. Each jar's entry point is one of these classes.

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/** Installs like an older Forge: the server jar at the top of the folder. */
public class FakeForgeInstaller {
  static void requireInstallServer(String[] args) {
    if (!Arrays.equals(args, new String[] {"--installServer"})) {
      System.err.println("unexpected arguments: " + Arrays.toString(args));
      System.exit(2);
    }
  }

  static void writeLibraries() throws IOException {
    Path libraries = Path.of("libraries", "net", "minecraftforge");
    Files.createDirectories(libraries);
    Files.writeString(libraries.resolve("forge.pom"), "<project/>");
    Files.writeString(Path.of("installer.log"), "Installing server\n");
  }

  public static void main(String[] args) throws IOException {
    requireInstallServer(args);
    writeLibraries();
    Files.writeString(Path.of("forge-1.20.1-47.4.10.jar"), "forge server");
    System.out.println("The server installed successfully");
  }
}

/** Installs like a newer Forge: libraries and a start script, no server jar. */
class EmptyForgeInstaller {
  public static void main(String[] args) throws IOException {
    FakeForgeInstaller.requireInstallServer(args);
    FakeForgeInstaller.writeLibraries();
    Files.writeString(Path.of("run.sh"), "#!/bin/sh\n");
  }
}

/** Gives up with an error status. */
class FailingForgeInstaller {
  public static void main(String[] args) {
    System.err.println("Failed to download libraries");
    System.exit(3);
  }
}

/** Never finishes. */
class HangingForgeInstaller {
  public static void main(String[] args) throws InterruptedException {
    Thread.sleep(600_000);
  }
}
