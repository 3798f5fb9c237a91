// A stand-in for the installer of a newer Forge (1.17 and later), run as
// "java -jar forge-installer.jar --installServer" in a server folder. Like the
// real one it leaves no server jar: the libraries, user_jvm_args.txt, the
// argument file libraries/net/minecraftforge/forge/<version>/unix_args.txt
// and the start scripts that pass both files to java. The "server" it
// installs is the stand-in game server, which this jar also carries.

import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Arrays;

public class ForgeArgsInstaller {
  static final String GAME = "1.21.11";
  static final String FORGE = "61.2.0";
  static final String FULL = GAME + "-" + FORGE;

  public static void main(String[] args) throws IOException, URISyntaxException {
    if (!Arrays.equals(args, new String[] {"--installServer"})) {
      System.err.println("unexpected arguments: " + Arrays.toString(args));
      System.exit(2);
    }
    Path version = Path.of("libraries", "net", "minecraftforge", "forge", FULL);
    Files.createDirectories(version);
    Path self = Path.of(ForgeArgsInstaller.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    Path serverJar = version.resolve("forge-" + FULL + "-server.jar");
    Files.copy(self, serverJar, StandardCopyOption.REPLACE_EXISTING);
    Files.writeString(version.resolve("unix_args.txt"),
        "-cp " + serverJar + "\nStandinServer --launchTarget forgeserver --fml.forgeVersion " + FORGE
            + " --fml.mcVersion " + GAME + "\n");
    Files.writeString(version.resolve("win_args.txt"),
        "-cp " + serverJar.toString().replace('/', '\\') + "\nStandinServer --launchTarget forgeserver\n");
    Files.writeString(Path.of("user_jvm_args.txt"),
        "# Xmx and Xms set the maximum and minimum RAM usage, respectively.\n"
            + "# They can take any number, followed by an M or a G.\n"
            + "# M means Megabyte, G means Gigabyte.\n"
            + "# For example, to set the maximum to 3GB: -Xmx3G\n"
            + "# To set the minimum to 2.5GB: -Xms2500M\n\n"
            + "# A good default for a modded server is 4GB.\n"
            + "# Uncomment the next line to set it.\n"
            + "# -Xmx4G\n");
    Files.writeString(Path.of("run.sh"),
        "#!/usr/bin/env sh\n# Forge requires a configured set of both JVM and program arguments.\n"
            + "# Add custom JVM arguments to the user_jvm_args.txt\n"
            + "java @user_jvm_args.txt @libraries/net/minecraftforge/forge/" + FULL + "/unix_args.txt \"$@\"\n");
    Files.writeString(Path.of("run.bat"),
        "java @user_jvm_args.txt @libraries/net/minecraftforge/forge/" + FULL + "/win_args.txt %*\npause\n");
    Files.writeString(Path.of("forge-installer.jar.log"), "Installing server\nThe server installed successfully\n");
    System.out.println("The server installed successfully");
  }
}
