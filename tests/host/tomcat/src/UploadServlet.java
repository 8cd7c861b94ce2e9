package corvane.test;

import jakarta.servlet.annotation.WebServlet;
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.io.InputStream;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;

/** Reads the whole request body, for any method (curl -T sends PUT, which JSPs refuse),
 *  and answers its length, its SHA-256 and the framing it came in. */
@WebServlet("/upload")
public class UploadServlet extends HttpServlet {
    private static final int READ_SIZE = 65536;

    @Override
    protected void service(HttpServletRequest request, HttpServletResponse response) throws IOException {
        MessageDigest digest;
        try {
            digest = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IOException(e);
        }
        long length = 0;
        byte[] buffer = new byte[READ_SIZE];
        try (InputStream in = request.getInputStream()) {
            for (int n; (n = in.read(buffer)) != -1;) {
                digest.update(buffer, 0, n);
                length += n;
            }
        }
        StringBuilder hex = new StringBuilder();
        for (byte b : digest.digest()) {
            hex.append(String.format("%02x", b));
        }
        String framing = request.getHeader("Transfer-Encoding") != null ? "chunked" : "counted";
        response.setContentType("text/plain; charset=US-ASCII");
        response.getWriter().print(length + " " + hex + " " + framing + "\n");
    }
}
