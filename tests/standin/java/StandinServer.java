// A small stand-in for a Java Minecraft server, used by the tests. It speaks
// like the real server on its console and in logs/latest.log, listens on its
// server-port and answers the Server List Ping. Commands starting with
// "standin " drive test scenarios (see tests/standin/README.md).

import java.io.BufferedOutputStream;
import java.io.BufferedReader;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;
import java.util.UUID;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class StandinServer {
  private static final DateTimeFormatter CLOCK = DateTimeFormatter.ofPattern("HH:mm:ss");
  private static final DateTimeFormatter CRASH_NAME = DateTimeFormatter.ofPattern("yyyy-MM-dd_HH.mm.ss");
  private static final DateTimeFormatter CRASH_TIME = DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss");

  private final Path dir = Paths.get("").toAbsolutePath();
  private final PrintStream out =
      new PrintStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 1 << 16), false, StandardCharsets.UTF_8);
  private final PrintStream err = new PrintStream(new FileOutputStream(FileDescriptor.err), true, StandardCharsets.UTF_8);
  private OutputStream latestLog;
  private final Properties properties = new Properties();
  // With standin-writes-properties in the server folder, server.properties
  // is written as the game writes it (see storeProperties).
  private boolean writesProperties = false;
  // With standin-keeps-player-lists in the server folder, the player lists
  // are kept as the game keeps them (see readPlayerLists).
  private boolean keepsLists = false;
  private final Map<String, List<String>> lists = new LinkedHashMap<>();
  private boolean whitelistOn = false;
  private volatile boolean stopping = false;
  private final Set<String> online = new LinkedHashSet<>();
  private final List<Long> allocations = new ArrayList<>();
  private volatile boolean hanging = false;
  private boolean autosave = true;
  private int nextEntityId = 181;
  private int port;
  private int maxPlayers = 20;
  private String motd = "A Minecraft Server";
  // A rewrite begun when saving resumed: the file and the bytes still to be
  // written at its offset.
  private Path rewriting;
  private byte[] rewriteRest;
  private long rewriteAt;
  // With standin-keeps-level in the server folder, the level.dat read at the
  // start, written back at the stop (see keepLevel).
  private boolean keepsLevel = false;
  private byte[] keptLevel;
  // With standin-saves-region naming a file, the file each save rewrites
  // (see saveRegion).
  private Path savedRegion;

  public static void main(String[] args) throws Exception {
    new StandinServer().run();
  }

  private synchronized void log(String thread, String level, String message) {
    String line = "[" + LocalDateTime.now().format(CLOCK) + "] [" + thread + "/" + level + "]: " + message;
    out.print(line);
    out.print('\n');
    if (latestLog != null) {
      try {
        latestLog.write((line + "\n").getBytes(StandardCharsets.UTF_8));
      } catch (IOException ignored) {
        latestLog = null;
      }
    }
  }

  private void info(String message) {
    log("Server thread", "INFO", message);
  }

  // The log first: whoever reads a line on the console finds it in
  // logs/latest.log too, also when the process is killed right after.
  private synchronized void flush() {
    try {
      if (latestLog != null) latestLog.flush();
    } catch (IOException ignored) {
      latestLog = null;
    }
    out.flush();
  }

  private void run() throws Exception {
    long started = System.nanoTime();
    Path logs = dir.resolve("logs");
    Files.createDirectories(logs);
    latestLog = new BufferedOutputStream(new FileOutputStream(logs.resolve("latest.log").toFile()), 1 << 16);

    Path props = dir.resolve("server.properties");
    if (Files.exists(props)) {
      try (InputStreamReader reader = new InputStreamReader(new FileInputStream(props.toFile()), StandardCharsets.UTF_8)) {
        properties.load(reader);
      }
    }
    writesProperties = Files.exists(dir.resolve("standin-writes-properties"));
    if (writesProperties) {
      for (String key : new java.util.TreeSet<>(properties.stringPropertyNames())) {
        log("ServerMain", "INFO", "standin: read server.properties " + key + "=" + properties.getProperty(key));
      }
      storeProperties();
    }
    whitelistOn = properties.getProperty("white-list", "false").trim().equals("true");
    keepsLists = Files.exists(dir.resolve("standin-keeps-player-lists"));
    if (keepsLists) readPlayerLists();
    int wantedPort = Integer.parseInt(properties.getProperty("server-port", "25565").trim());
    maxPlayers = Integer.parseInt(properties.getProperty("max-players", "20").trim());
    motd = properties.getProperty("motd", motd);
    String ip = properties.getProperty("server-ip", "").trim();

    log("ServerMain", "INFO", "Environment: Environment[sessionHost=https://sessionserver.mojang.com, servicesHost=https://api.minecraftservices.com, name=PROD]");
    log("ServerMain", "INFO", "Loaded 1290 recipes");
    log("ServerMain", "INFO", "Loaded 1399 advancements");
    info("Starting minecraft server version 1.21");
    info("Loading properties");
    info("Default game type: SURVIVAL");
    info("Generating keypair");

    ServerSocket listener = new ServerSocket();
    try {
      // Without server-ip the stand-in stays on the loopback address.
      InetAddress address = InetAddress.getByName(ip.isEmpty() ? "127.0.0.1" : ip);
      listener.bind(new InetSocketAddress(address, wantedPort));
    } catch (IOException e) {
      log("Server thread", "WARN", "**** FAILED TO BIND TO PORT!");
      log("Server thread", "WARN", "The exception was: " + e);
      log("Server thread", "WARN", "Perhaps a server is already running on that port?");
      info("Stopping server");
      flush();
      System.exit(1);
    }
    port = listener.getLocalPort();
    info("Starting Minecraft server on *:" + port);
    info("Using epoll channel type");
    info("Preparing level \"" + properties.getProperty("level-name", "world") + "\"");
    Files.createDirectories(dir.resolve(properties.getProperty("level-name", "world")));
    keepLevel();
    Path regionOrder = dir.resolve("standin-saves-region");
    if (Files.exists(regionOrder)) {
      savedRegion = dir.resolve(Files.readString(regionOrder, StandardCharsets.UTF_8).strip());
    }
    info("Preparing start region for dimension minecraft:overworld");
    log("Worker-Main-2", "INFO", "Preparing spawn area: 0%");
    long elapsedMs = (System.nanoTime() - started) / 1_000_000;
    info("Time elapsed: " + elapsedMs + " ms");
    info(String.format(java.util.Locale.ROOT, "Done (%.3fs)! For help, type \"help\"", elapsedMs / 1000.0));
    flush();

    Thread acceptor = new Thread(() -> accept(listener), "Server Listener");
    acceptor.setDaemon(true);
    acceptor.start();

    BufferedReader console = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = console.readLine()) != null) {
      handle(line);
      flush();
    }
    // Like the real server, a closed console does not stop the game.
    while (true) Thread.sleep(60_000);
  }

  private void handle(String line) throws Exception {
    String command = line.strip();
    if (command.startsWith("/")) command = command.substring(1);
    String[] words = command.split(" ");
    String verb = words[0];
    String rest = words.length > 1 ? command.substring(verb.length() + 1) : "";
    // A game that is stopping takes no further command.
    if (stopping) return;
    finishRewrite();
    if (keepsLists && changeList(verb, words)) return;
    switch (verb) {
      case "stop" -> {
        if (hanging) return;
        if (keepsLists) {
          stopLater();
        } else {
          stop(0);
        }
      }
      case "save-all" -> {
        info("Saving the game (this may take a moment!)");
        flush();
        saveRegion();
        holdSave();
        info("Saved the game");
      }
      case "save-off" -> {
        info(autosave ? "Automatic saving is now disabled" : "Saving is already turned off");
        autosave = false;
      }
      case "save-on" -> {
        if (!autosave) beginRewrite();
        info(autosave ? "Saving is already turned on" : "Automatic saving is now enabled");
        autosave = true;
      }
      case "list" -> info("There are " + online.size() + " of a max of " + maxPlayers + " players online: " + String.join(", ", online));
      case "say" -> info("[Server] " + rest);
      case "reload" -> info("Reloading!");
      case "op" -> info("Made " + rest + " a server operator");
      case "deop" -> info("Made " + rest + " no longer a server operator");
      case "ban" -> info("Banned " + rest + ": Banned by an operator.");
      case "pardon" -> info("Unbanned " + rest);
      case "whitelist" -> whitelist(words);
      case "standin" -> standin(words, rest);
      default -> {
        info("Unknown or incomplete command, see below for error");
        info(command + "<--[HERE]");
      }
    }
  }

  // The game keeps its settings in the Properties it read at its start and
  // writes the whole file from them at its start and whenever a command
  // changes one of them: the file is truncated, then written anew.
  private void storeProperties() {
    try (java.io.Writer writer = new java.io.OutputStreamWriter(
             new FileOutputStream(dir.resolve("server.properties").toFile()), StandardCharsets.UTF_8)) {
      properties.store(writer, "Minecraft server properties");
    } catch (IOException e) {
      log("Server thread", "ERROR", "Failed to store properties to file: server.properties");
    }
  }

  private void whitelistSetting(boolean on) {
    whitelistOn = on;
    if (!writesProperties) return;
    properties.setProperty("white-list", on ? "true" : "false");
    storeProperties();
  }

  // With standin-writes-properties the switch answers as the game does: a
  // whitelist already so is neither switched nor written.
  private void switchWhitelist(boolean on) {
    String state = on ? "on" : "off";
    if (writesProperties && Boolean.parseBoolean(properties.getProperty("white-list", "false")) == on) {
      info("Whitelist is already turned " + state);
      return;
    }
    whitelistSetting(on);
    info("Whitelist is now turned " + state);
  }

  private void whitelist(String[] words) {
    if (words.length >= 3 && words[1].equals("add")) {
      info("Added " + words[2] + " to the whitelist");
    } else if (words.length >= 3 && words[1].equals("remove")) {
      info("Removed " + words[2] + " from the whitelist");
    } else if (words.length >= 2 && (words[1].equals("on") || words[1].equals("off"))) {
      switchWhitelist(words[1].equals("on"));
    } else if (words.length >= 2 && words[1].equals("reload")) {
      info("Reloaded the whitelist");
    } else {
      info("Unknown or incomplete command, see below for error");
      info(String.join(" ", words) + "<--[HERE]");
    }
  }

  private void standin(String[] words, String rest) throws Exception {
    String action = words.length > 1 ? words[1] : "";
    String arg = words.length > 2 ? rest.substring(action.length()).strip() : "";
    switch (action) {
      case "join" -> {
        String name = arg;
        if (keepsLists && turnedAway(name)) return;
        int clientPort = 50000 + Math.floorMod(name.hashCode(), 10000);
        log("User Authenticator #1", "INFO", "UUID of player " + name + " is " + UUID.nameUUIDFromBytes(name.getBytes(StandardCharsets.UTF_8)));
        info(name + "[/127.0.0.1:" + clientPort + "] logged in with entity id " + (nextEntityId++) + " at (8.5, 64.0, 8.5)");
        info(name + " joined the game");
        online.add(name);
      }
      case "joins" -> {
        // COUNT players, Player1 to PlayerCOUNT, join in one burst.
        int count = Integer.parseInt(arg);
        for (int i = 1; i <= count; ++i) {
          info("Player" + i + " joined the game");
          online.add("Player" + i);
        }
      }
      case "leave" -> {
        info(arg + " lost connection: Disconnected");
        info(arg + " left the game");
        online.remove(arg);
      }
      case "refuse" -> refuse(arg, "You are not whitelisted on this server!");
      case "refuse-vanilla" -> {
        String profile = "com.mojang.authlib.GameProfile@3557a2f2[id=" + UUID.nameUUIDFromBytes(arg.getBytes(StandardCharsets.UTF_8))
            + ",name=" + arg + ",properties={},legacy=false]";
        info("Disconnecting " + profile + " (/127.0.0.1:50442): You are not white-listed on this server!");
        info(profile + " (/127.0.0.1:50442) lost connection: You are not white-listed on this server!");
      }
      case "hang" -> hanging = true;
      case "deaf" -> {
        // Stops reading standard input for MS milliseconds.
        Thread.sleep(Long.parseLong(arg));
        info("standin: reading input again");
      }
      case "crash" -> crash(arg.isEmpty() ? 1 : Integer.parseInt(arg));
      case "exit" -> {
        flush();
        Runtime.getRuntime().halt(arg.isEmpty() ? 0 : Integer.parseInt(arg));
      }
      case "alloc" -> allocate(Long.parseLong(arg));
      case "flood" -> {
        int count = Integer.parseInt(arg);
        for (int i = 1; i <= count; ++i) info("flood line " + i + " of " + count);
      }
      case "wide" -> {
        String[] counts = arg.split("\\s+");
        int count = Integer.parseInt(counts[0]);
        String filler = "x".repeat(Integer.parseInt(counts[1]));
        for (int i = 1; i <= count; ++i) info("wide line " + i + " of " + count + " " + filler);
      }
      case "stderr" -> err.println(arg);
      case "bytes" -> {
        flush();
        synchronized (this) {
          for (int i = 0; i + 1 < arg.length(); i += 2) out.write(Integer.parseInt(arg.substring(i, i + 2), 16));
        }
      }
      default -> info("standin: unknown test command " + action);
    }
  }

  // With standin-rewrite-on-save in the server folder naming a file (relative
  // to it), saving turned back on rewrites that file with each of its bytes
  // inverted: the first half at once, the rest only when the next command
  // arrives, as a game that is still writing a region file.
  private void beginRewrite() throws IOException {
    Path order = dir.resolve("standin-rewrite-on-save");
    if (!Files.exists(order)) return;
    Path file = dir.resolve(Files.readString(order, StandardCharsets.UTF_8).strip());
    byte[] bytes = Files.readAllBytes(file);
    for (int i = 0; i < bytes.length; ++i) bytes[i] = (byte) ~bytes[i];
    int half = bytes.length / 2;
    try (java.io.RandomAccessFile target = new java.io.RandomAccessFile(file.toFile(), "rw")) {
      target.write(bytes, 0, half);
    }
    rewriting = file;
    rewriteAt = half;
    rewriteRest = java.util.Arrays.copyOfRange(bytes, half, bytes.length);
  }

  private void finishRewrite() throws IOException {
    if (rewriting == null) return;
    try (java.io.RandomAccessFile target = new java.io.RandomAccessFile(rewriting.toFile(), "rw")) {
      target.seek(rewriteAt);
      target.write(rewriteRest);
    }
    rewriting = null;
    rewriteRest = null;
  }

  // With standin-keeps-level in the server folder, the world's level.dat is
  // read at the start and written back at the stop, as the game keeps its
  // level data in memory and saves it then.
  private void keepLevel() throws IOException {
    keepsLevel = Files.exists(dir.resolve("standin-keeps-level"));
    if (!keepsLevel) return;
    Path level = dir.resolve(properties.getProperty("level-name", "world")).resolve("level.dat");
    if (Files.isRegularFile(level)) keptLevel = Files.readAllBytes(level);
    String read = keptLevel == null ? "none" : keptLevel.length + " bytes";
    log("Server thread", "INFO", "standin: read level.dat (" + read + ")");
  }

  private void writeLevelBack() throws IOException {
    if (!keepsLevel || keptLevel == null) return;
    Path world = dir.resolve(properties.getProperty("level-name", "world"));
    Files.createDirectories(world);
    Files.write(world.resolve("level.dat"), keptLevel);
  }

  // With standin-saves-region in the server folder naming a file (relative
  // to it), every save (save-all, and the stop, whether saving is off or
  // not, as the game saves then) rewrites that file in place with each byte
  // inverted, an eighth at a time 40 ms apart, as the game writes the
  // chunks of a region file one after another.
  private void saveRegion() throws Exception {
    if (savedRegion == null || !Files.isRegularFile(savedRegion)) return;
    byte[] bytes = Files.readAllBytes(savedRegion);
    for (int i = 0; i < bytes.length; ++i) bytes[i] = (byte) ~bytes[i];
    int piece = Math.max(1, (bytes.length + 7) / 8);
    try (java.io.RandomAccessFile target = new java.io.RandomAccessFile(savedRegion.toFile(), "rw")) {
      for (int at = 0; at < bytes.length; at += piece) {
        if (at > 0) Thread.sleep(40);
        target.seek(at);
        target.write(bytes, at, Math.min(piece, bytes.length - at));
      }
    }
  }

  // While standin-hold-save is in the server folder, a save-all does not
  // answer (at most a minute): a test holds the game there.
  private void holdSave() throws Exception {
    Path hold = dir.resolve("standin-hold-save");
    if (!Files.exists(hold)) return;
    info("standin: holding the save");
    flush();
    for (int waited = 0; Files.exists(hold) && waited < 60_000; waited += 10) Thread.sleep(10);
  }

  // The wording of Spigot and Paper servers.
  private void refuse(String name, String reason) {
    info("Disconnecting " + name + " (/127.0.0.1:50442): " + reason);
    info(name + " (/127.0.0.1:50442) lost connection: " + reason);
  }

  // ---------------------------------------------------------------- player lists
  // Kept as the game keeps them: read once at its start (a file that is
  // missing or not a list of entries reads as empty), held in memory, and the
  // whole file written again, truncated first, on every command that changes
  // one. A banned player, and with the whitelist on one neither on it nor an
  // operator, is turned away.
  private static final String[] LIST_FILES = {"ops.json", "whitelist.json", "banned-players.json"};
  private static final Pattern NAME = Pattern.compile("\"name\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"");

  private void readPlayerLists() {
    for (String file : LIST_FILES) {
      List<String> names = new ArrayList<>();
      try {
        String text = Files.readString(dir.resolve(file), StandardCharsets.UTF_8).strip();
        if (text.startsWith("[") && text.endsWith("]")) {
          Matcher found = NAME.matcher(text);
          while (found.find()) names.add(found.group(1).replace("\\\"", "\"").replace("\\\\", "\\"));
        } else {
          log("Server thread", "WARN", "Failed to load " + file);
        }
      } catch (IOException e) {
        // Not there yet: an empty list.
      }
      lists.put(file, names);
      log("ServerMain", "INFO", "standin: read " + file + " [" + String.join(", ", names) + "]");
    }
  }

  // The list commands; false for any other command.
  private boolean changeList(String verb, String[] words) throws IOException {
    String name = words.length > 1 ? words[words.length - 1] : "";
    boolean listed = words.length >= 3 && verb.equals("whitelist");
    if (verb.equals("op") && words.length == 2) {
      if (add("ops.json", name)) info("Made " + name + " a server operator");
      else info("Nothing changed. The player already is an operator");
    } else if (verb.equals("deop") && words.length == 2) {
      if (remove("ops.json", name)) info("Made " + name + " no longer a server operator");
      else info("Nothing changed. The player is not an operator");
    } else if (listed && words[1].equals("add")) {
      if (add("whitelist.json", name)) info("Added " + name + " to the whitelist");
      else info("Player is already whitelisted");
    } else if (listed && words[1].equals("remove")) {
      if (remove("whitelist.json", name)) info("Removed " + name + " from the whitelist");
      else info("Player is not whitelisted");
    } else if (verb.equals("ban") && words.length >= 2) {
      name = words[1];
      if (!add("banned-players.json", name)) {
        info("Nothing changed. The player is already banned");
      } else {
        info("Banned " + name + ": Banned by an operator.");
        if (online.remove(name)) {
          info(name + " lost connection: You are banned from this server.");
          info(name + " left the game");
        }
      }
    } else if (verb.equals("pardon") && words.length == 2) {
      if (remove("banned-players.json", name)) info("Unbanned " + name);
      else info("Nothing changed. The player isn't banned");
    } else {
      return false;
    }
    return true;
  }

  private boolean add(String file, String name) throws IOException {
    List<String> names = lists.get(file);
    if (names.contains(name)) return false;
    names.add(name);
    storeList(file);
    return true;
  }

  private boolean remove(String file, String name) throws IOException {
    if (!lists.get(file).remove(name)) return false;
    storeList(file);
    return true;
  }

  private void storeList(String file) throws IOException {
    StringBuilder json = new StringBuilder("[");
    List<String> names = lists.get(file);
    for (int i = 0; i < names.size(); ++i) {
      String name = names.get(i);
      String quoted = "\"" + name.replace("\\", "\\\\").replace("\"", "\\\"") + "\"";
      String uuid = UUID.nameUUIDFromBytes(("OfflinePlayer:" + name).getBytes(StandardCharsets.UTF_8)).toString();
      json.append(i == 0 ? "\n" : ",\n").append("  {\n    \"uuid\": \"").append(uuid).append("\",\n    \"name\": ")
          .append(quoted);
      if (file.equals("ops.json")) json.append(",\n    \"level\": 4,\n    \"bypassesPlayerLimit\": false");
      if (file.equals("banned-players.json")) {
        json.append(",\n    \"created\": \"2024-01-01 00:00:00 +0000\",\n    \"source\": \"Server\",\n")
            .append("    \"expires\": \"forever\",\n    \"reason\": \"Banned by an operator.\"");
      }
      json.append("\n  }");
    }
    json.append(names.isEmpty() ? "]" : "\n]");
    try (FileOutputStream stream = new FileOutputStream(dir.resolve(file).toFile())) {
      stream.write(json.toString().getBytes(StandardCharsets.UTF_8));
    }
  }

  private boolean turnedAway(String name) {
    if (lists.get("banned-players.json").contains(name)) {
      refuse(name, "You are banned from this server!");
      return true;
    }
    if (whitelistOn && !lists.get("whitelist.json").contains(name) && !lists.get("ops.json").contains(name)) {
      refuse(name, "You are not whitelisted on this server!");
      return true;
    }
    return false;
  }

  // The game's stop while it keeps its lists: it says it is stopping, takes
  // no further command, and ends 2 s later.
  private void stopLater() {
    stopping = true;
    info("Stopping the server");
    flush();
    Thread ending = new Thread(() -> {
      try {
        Thread.sleep(2000);
        stop(0);
      } catch (Exception e) {
        Runtime.getRuntime().halt(1);
      }
    }, "Server Shutdown Thread");
    ending.start();
  }

  private void stop(int code) throws Exception {
    if (!stopping) info("Stopping the server");
    info("Stopping server");
    info("Saving players");
    for (String name : new ArrayList<>(online)) {
      info(name + " lost connection: Server closed");
      info(name + " left the game");
    }
    online.clear();
    info("Saving worlds");
    flush();
    saveRegion();
    writeLevelBack();
    for (String dimension : new String[] {"overworld", "the_nether", "the_end"}) {
      info("Saving chunks for level 'ServerLevel[world]'/minecraft:" + dimension);
    }
    info("ThreadedAnvilChunkStorage (world): All chunks are saved");
    info("ThreadedAnvilChunkStorage (DIM-1): All chunks are saved");
    info("ThreadedAnvilChunkStorage (DIM1): All chunks are saved");
    info("ThreadedAnvilChunkStorage: All dimensions are saved");
    flush();
    Runtime.getRuntime().halt(code);
  }

  private void crash(int code) throws IOException {
    LocalDateTime now = LocalDateTime.now();
    Path reports = dir.resolve("crash-reports");
    Files.createDirectories(reports);
    Path report = reports.resolve("crash-" + now.format(CRASH_NAME) + "-server.txt");
    String trace = "java.lang.IllegalStateException: Simulated crash\n"
        + "\tat net.minecraft.server.MinecraftServer.tickServer(MinecraftServer.java:1011)\n"
        + "\tat net.minecraft.server.MinecraftServer.runServer(MinecraftServer.java:734)\n"
        + "\tat java.base/java.lang.Thread.run(Thread.java:840)\n";
    String text = "---- Minecraft Crash Report ----\n"
        + "// Don't do that.\n\n"
        + "Time: " + now.format(CRASH_TIME) + "\n"
        + "Description: Exception in server tick loop\n\n"
        + trace + "\n\n"
        + "-- System Details --\n"
        + "Details:\n"
        + "\tMinecraft Version: 1.21\n"
        + "\tJava Version: " + System.getProperty("java.version") + "\n";
    Files.writeString(report, text, StandardCharsets.UTF_8);
    log("Server thread", "ERROR", "Encountered an unexpected exception");
    for (String frame : trace.split("\n")) log("Server thread", "ERROR", frame);
    log("Server thread", "ERROR", "This crash report has been saved to: " + report);
    info("Stopping server");
    flush();
    Runtime.getRuntime().halt(code);
  }

  // Off-heap memory, so that the process grows past its Java heap limit.
  private void allocate(long megabytes) throws Exception {
    Class<?> type = Class.forName("sun.misc.Unsafe");
    Field field = type.getDeclaredField("theUnsafe");
    field.setAccessible(true);
    Object unsafe = field.get(null);
    Method allocateMemory = type.getMethod("allocateMemory", long.class);
    Method putByte = type.getMethod("putByte", long.class, byte.class);
    long mib = 1024L * 1024L;
    for (long i = 1; i <= megabytes; ++i) {
      long block = (Long) allocateMemory.invoke(unsafe, mib);
      for (long offset = 0; offset < mib; offset += 4096) putByte.invoke(unsafe, block + offset, (byte) 1);
      allocations.add(block);
      if (i % 64 == 0 || i == megabytes) {
        info("standin: allocated " + i + " MB");
        flush();
      }
    }
  }

  private void accept(ServerSocket listener) {
    while (true) {
      try {
        Socket socket = listener.accept();
        Thread handler = new Thread(() -> answerPing(socket), "Netty Epoll Server IO");
        handler.setDaemon(true);
        handler.start();
      } catch (IOException e) {
        return;
      }
    }
  }

  // The Server List Ping: handshake, status request and ping; anything else
  // just closes the connection.
  private void answerPing(Socket socket) {
    try (socket) {
      socket.setSoTimeout(5000);
      DataInputStream in = new DataInputStream(socket.getInputStream());
      DataOutputStream toClient = new DataOutputStream(socket.getOutputStream());
      readVarInt(in);  // length
      if (readVarInt(in) != 0) return;
      int protocol = readVarInt(in);
      in.skipNBytes(readVarInt(in));  // address
      in.readUnsignedShort();
      if (readVarInt(in) != 1) return;
      readVarInt(in);
      if (readVarInt(in) != 0) return;
      String status;
      synchronized (this) {
        status = "{\"version\":{\"name\":\"1.21\",\"protocol\":" + (protocol > 0 ? protocol : 767) + "},"
            + "\"players\":{\"max\":" + maxPlayers + ",\"online\":" + online.size() + ",\"sample\":[]},"
            + "\"description\":{\"text\":\"" + motd.replace("\\", "\\\\").replace("\"", "\\\"") + "\"},"
            + "\"enforcesSecureChat\":false}";
      }
      byte[] json = status.getBytes(StandardCharsets.UTF_8);
      java.io.ByteArrayOutputStream packet = new java.io.ByteArrayOutputStream();
      writeVarInt(packet, 0);
      writeVarInt(packet, json.length);
      packet.write(json);
      sendPacket(toClient, packet.toByteArray());
      int length = readVarInt(in);
      if (readVarInt(in) != 1 || length != 9) return;
      long payload = in.readLong();
      java.io.ByteArrayOutputStream pong = new java.io.ByteArrayOutputStream();
      writeVarInt(pong, 1);
      new DataOutputStream(pong).writeLong(payload);
      sendPacket(toClient, pong.toByteArray());
    } catch (IOException ignored) {
      // The client went away.
    }
  }

  private static void sendPacket(DataOutputStream to, byte[] body) throws IOException {
    java.io.ByteArrayOutputStream framed = new java.io.ByteArrayOutputStream();
    writeVarInt(framed, body.length);
    framed.write(body);
    to.write(framed.toByteArray());
    to.flush();
  }

  private static int readVarInt(DataInputStream in) throws IOException {
    int value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      int b = in.readUnsignedByte();
      value |= (b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    throw new IOException("VarInt too long");
  }

  private static void writeVarInt(OutputStream to, int value) throws IOException {
    while ((value & ~0x7F) != 0) {
      to.write((value & 0x7F) | 0x80);
      value >>>= 7;
    }
    to.write(value);
  }
}
