// What java.util.Properties, the reader a Java game server reads
// server.properties with, makes of each file named on the command line:
// for each file and each way of loading it (load(InputStream), which reads
// ISO 8859-1, and load(Reader) over UTF-8), a line "file <index> <way>"
// followed by one line per key, in key order: "<key> <value>", each as the
// hex digits of its UTF-8 bytes, or "-" when empty.

import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.Properties;
import java.util.TreeMap;

public final class PropertiesDump {
  private PropertiesDump() {}

  public static void main(String[] args) throws IOException {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < args.length; i++) {
      for (String way : new String[] {"stream", "reader"}) {
        Properties properties = new Properties();
        try (InputStream in = Files.newInputStream(Path.of(args[i]))) {
          if (way.equals("stream")) {
            properties.load(in);
          } else {
            properties.load(new InputStreamReader(in, StandardCharsets.UTF_8));
          }
        }
        Map<String, String> sorted = new TreeMap<>();
        for (String key : properties.stringPropertyNames()) sorted.put(key, properties.getProperty(key));
        out.append("file ").append(i).append(' ').append(way).append('\n');
        for (Map.Entry<String, String> entry : sorted.entrySet()) {
          out.append(hex(entry.getKey())).append(' ').append(hex(entry.getValue())).append('\n');
        }
      }
    }
    System.out.print(out);
  }

  private static String hex(String text) {
    if (text.isEmpty()) return "-";
    StringBuilder digits = new StringBuilder();
    for (byte b : text.getBytes(StandardCharsets.UTF_8)) digits.append(String.format("%02x", b & 0xff));
    return digits.toString();
  }
}
